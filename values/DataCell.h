// DataCell: one value of the database, either a number (Number.h: a 64-bit
// integer or a float) or a byte string, plus the reading of a value's text
// form ("42", "-7", "2.5", "'abc'").
//
// A DataCell is a plain value: it borrows its string bytes from whoever made it
// (the CellPool for interned cells, the caller's text for parsed ones), so it
// must not outlive that storage. Cells order numbers before strings, numbers by
// value and strings by their unsigned bytes.
//
// A value type with free functions on it; safe from any thread.
#pragma once

#include "base/Status.h"
#include "values/Number.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

enum class CellType : std::int8_t { Unset = -1, Number = 0, String = 1 };

struct DataCell {
    CellType type = CellType::Unset;
    Number number;          // meaningful for Number cells
    std::string_view text;  // the bytes of a String cell, without quotes

    // The form written to the output: a number as Number::appendTo() writes
    // it, a string between single quotes (nothing escaped). The one printer
    // of values: rows and the output file are written through it.
    void appendTo(std::string& out) const {
        if (type == CellType::Number) {
            number.appendTo(out);
            return;
        }
        out.push_back('\'');
        out.append(text);
        out.push_back('\'');
    }
    std::string printed() const;
    // The length of what appendTo() writes.
    std::size_t printedLength() const { return type == CellType::Number ? number.textLength() : text.size() + 2; }
};

// Total order over cells: every number before every string.
std::strong_ordering compareCells(const DataCell& a, const DataCell& b);
bool operator==(const DataCell& a, const DataCell& b);
inline bool operator<(const DataCell& a, const DataCell& b) { return compareCells(a, b) < 0; }

// The outcome of reading one value text.
struct ValueParse {
    Status status;  // a success, or why the text is not a value
    DataCell cell;  // valid on success; a String cell's text points into the parsed text
    // For a number whose text goes on after its digits with something other
    // than blanks ("9.99", "1e3", "12abc"): where the ignored rest starts.
    // 0 when nothing but blanks is ignored.
    std::size_t dropped = 0;
};

// Reads a value text: a text whose first character is a single quote is a
// string made of the characters strictly between the first and the last one,
// which must be a quote too; any other text is a number (leading white space
// skipped): one optional sign and decimal digits, an integer that must fit in
// 64 bits, followed by a fraction ("." and digits), an exponent ("e" or "E",
// an optional sign, digits) or both for a float, which must be within the
// range of a double (one too small to hold is 0.0). What follows a complete
// number is ignored ("3." is 3, "1.5x" is 1.5).
ValueParse parseValueText(std::string_view text);

// The number at the start of `text`, read as parseValueText() reads one
// (without skipping white space): its length, or 0 when the text does not
// start with a number; `problem` says why a number that is there is not a
// value (outside 64 bits, outside the double range), else is left null.
// (Defined inline below: a data line's every field is read through it.)

// Within readNumber: the float whose digits start at firstDigit and end at
// digitsEnd, and whose fraction or exponent ends at `end`.
std::size_t readFloatNumber(std::string_view text, std::size_t firstDigit, std::size_t digitsEnd, std::size_t end,
                            Number& number, const char*& problem);
inline bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

inline std::size_t readNumber(std::string_view text, Number& number, const char*& problem) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
    const std::size_t firstDigit = i;
    // The integer's magnitude as the digits go by; past 19 digits (leading
    // zeros aside) it no longer fits, and wraps unseen.
    while (i < text.size() && text[i] == '0') ++i;
    const std::size_t firstSignificant = i;
    std::uint64_t magnitude = 0;
    for (; i < text.size() && isDecimalDigit(text[i]); ++i)
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (i == firstDigit) return 0;
    const std::size_t digitsEnd = i, significant = i - firstSignificant;
    // A fraction needs a digit after the point, an exponent one after its sign.
    bool isFloat = false;
    if (i + 1 < text.size() && text[i] == '.' && isDecimalDigit(text[i + 1])) {
        isFloat = true;
        i += 2;
        while (i < text.size() && isDecimalDigit(text[i])) ++i;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && isDecimalDigit(text[j])) {
            isFloat = true;
            i = j;
            while (i < text.size() && isDecimalDigit(text[i])) ++i;
        }
    }
    if (isFloat) return readFloatNumber(text, firstDigit, digitsEnd, i, number, problem);
    const bool overflow = significant > 19;
    constexpr std::uint64_t kLeast = std::uint64_t{1} << 63;  // the magnitude of the least integer
    if (overflow || magnitude > (negative ? kLeast : kLeast - 1)) {
        problem = "number outside the 64-bit range";
        return digitsEnd;
    }
    number =
        Number::integer(negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude));
    return digitsEnd;
}

// The message for a number text whose trailing characters are ignored
// (value.dropped != 0), e.g. "9.99" is read as the number 9.
std::string truncatedNumberMessage(std::string_view text, const ValueParse& value);

// For a short word of ASCII letters, digits and "_" (not digits only), which
// was probably meant as a string: "; write 'bob' PURPOSE the string bob"; for
// a text in double quotes, as other languages write strings, the same with
// the quotes put right. Empty for other texts.
std::string stringHint(std::string_view text, std::string_view purpose);

// The text of a number, as the output holds it.
inline std::string numberText(const Number& value) { return value.text(); }
