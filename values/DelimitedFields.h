// DelimitedFields: the field syntax of data files written by other tools,
// CSV and TSV, and what a field of them means as a value.
//
// CSV follows RFC 4180: fields are separated by commas; a field that starts
// with a double quote runs to the next lone double quote, and may hold
// commas, line breaks and doubled quotes (each standing for one). A quote
// inside a field that did not start with one is an ordinary byte. After the
// closing quote only a comma or the end of the record may come.
//
// TSV is the tab-separated convention of the fact files of Datalog engines:
// fields are separated by tabs, nothing is quoted, and a backslash escapes
// the bytes a field could not hold otherwise: \t (tab), \n (line feed), \r
// (carriage return) and \\ (backslash); any other backslash is an ordinary
// byte.
//
// A field that was not quoted and is a whole number (one optional sign and
// decimal digits, nothing else) is a number, and must fit in 32 bits; any
// other field, a quoted one always, is a string of its (decoded) bytes. An
// empty unquoted field is the empty string.
//
// Free functions on the caller's text; safe from any thread.
#pragma once

#include "values/DataCell.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class DataFormat : std::uint8_t { Text, Csv, Tsv };

// The conventions of a CSV file beyond its fields: a UTF-8 byte order mark
// before the first record, and carriage return and line feed as line ends.
struct CsvStyle {
    bool byteOrderMark = false;
    bool crlf = false;
};

// One field of a record, as spans of the record's text.
struct FieldSpan {
    std::size_t begin = 0, end = 0;  // the field's bytes, without its quotes
    bool quoted = false;             // a CSV field in double quotes: always a string
    bool escaped = false;            // holds doubled quotes or backslash escapes: decode it
};

// What went wrong in a record: where (an offset into the text) and what.
struct RecordError {
    std::size_t offset = 0, length = 0;
    std::string message;
};

// Reads the record that starts at `start` of `text` (CSV or TSV): its fields
// into `fields` (emptied first), the first problem into `error` (message
// empty when none). Returns where the record ends: at the line feed that
// closes it (outside quotes) or at the end of the text.
std::size_t readRecord(std::string_view text, std::size_t start, DataFormat format, std::vector<FieldSpan>& fields,
                       RecordError& error);

// Whether a CSV line ends inside a quoted field, given whether it started
// inside one: then the record goes on in the next line.
bool csvLineEndsInQuotes(std::string_view line, bool startsInQuotes);

// Appends the bytes of an escaped field (FieldSpan::escaped) of `format`.
void decodeField(std::string_view raw, DataFormat format, bool quoted, std::string& out);

// How an unquoted field reads as a number: its text, the blanks around it
// aside (" 2 " is 2), is an integer or a float (DataCell.h's readNumber), or
// one outside the values' range (`why` then says which); else the field is a
// string.
enum class FieldNumber : std::uint8_t { No, Yes, OutOfRange };
FieldNumber readFieldNumber(std::string_view field, Number& value, std::string* why = nullptr);

// The field of a string value in `format`, appended to `out`: CSV quotes a
// string that holds a comma, a quote, a carriage return or a line feed, or
// that would read back as a number (or as no value: `lone` asks for the
// empty string of a one-column row, which would be an empty line); TSV
// escapes tabs, line breaks and backslashes.
void appendStringField(std::string& out, std::string_view text, DataFormat format, bool lone);

// Why a string cannot be written as a TSV field that reads back as the same
// string (it reads as a number, or is the empty field of a one-column row,
// an empty line); empty when it can.
std::string tsvCannotHold(std::string_view text, bool lone);
