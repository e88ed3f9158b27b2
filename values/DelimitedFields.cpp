/*
 * Splits TSV or CSV text into records and fields, decodes fields, and writes strings so that they
 * read back as strings. readRecord() yields offsets into the text rather than copies, with flags
 * for quoting and escapes; decodeField() turns the bytes of such a span into the value.
 * readFieldNumber() holds the rule for what counts as a number, and both appendStringField() and
 * tsvCannotHold() ask it which strings would be mistaken for one. CSV protects those with quotes;
 * the TSV form has no such mark, so tsvCannotHold() has to be asked separately.
 * csvLineEndsInQuotes() follows the quoting rule of readRecord() one line at a time.
 */
#include "values/DelimitedFields.h"

#include <cstring>

#include "values/Text.h"

namespace {

const char* find(std::string_view text, std::size_t from, std::size_t to, char c) {
    // An empty range is "not found"; the test also keeps `to - from` from wrapping around.
    if (from >= to) return nullptr;
    return static_cast<const char*>(std::memchr(text.data() + from, c, to - from));
}

std::size_t readTsv(std::string_view text, std::size_t start, std::vector<FieldSpan>& fields) {
    const char* lf = find(text, start, text.size(), '\n');
    // The last line may lack a line feed, in which case it ends with the text.
    const std::size_t end = lf != nullptr ? static_cast<std::size_t>(lf - text.data()) : text.size();
    std::size_t pos = start;
    for (;;) {
        FieldSpan field;
        field.begin = pos;
        const char* tab = find(text, pos, end, '\t');
        field.end = tab != nullptr ? static_cast<std::size_t>(tab - text.data()) : end;
        // Only a backslash can start an escape, so a field without one equals its raw bytes.
        field.escaped = find(text, field.begin, field.end, '\\') != nullptr;
        fields.push_back(field);
        // A tab is found strictly before `end`, so equality means the last field. After a trailing
        // tab, `pos` equals `end` and one more empty field is added: "a\t" has two fields, and an
        // empty line has one.
        if (field.end == end) return end;
        pos = field.end + 1;
    }
}

}  // namespace

std::size_t readRecord(std::string_view text, std::size_t start, DataFormat format, std::vector<FieldSpan>& fields,
                       RecordError& error) {
    fields.clear();
    error = RecordError{};
    if (format == DataFormat::Tsv) return readTsv(text, start, fields);
    const std::size_t n = text.size();
    const auto fail = [&](std::size_t offset, std::size_t length, std::string message) {
        // Only the first problem of a record is kept, since later ones may follow from it.
        if (error.message.empty()) error = RecordError{offset, length, std::move(message)};
    };
    // The end of the physical line the scan is in; a quoted field may take
    // the scan past it.
    std::size_t lineEnd = start;
    const auto findLineEnd = [&](std::size_t from) {
        const char* lf = find(text, from, n, '\n');
        lineEnd = lf != nullptr ? static_cast<std::size_t>(lf - text.data()) : n;
    };
    findLineEnd(start);
    std::size_t pos = start;
    for (;;) {
        FieldSpan field;
        // A double quote opens a quoted field only as its first byte; elsewhere in an unquoted
        // field it is an ordinary character.
        if (pos < n && text[pos] == '"') {
            const std::size_t open = pos;
            field.quoted = true;
            field.begin = pos + 1;
            std::size_t q = pos + 1;
            for (;;) {
                // The search runs to the end of the text, not of the line, because a quoted field
                // may contain line feeds and commas.
                const char* quote = find(text, q, n, '"');
                if (quote == nullptr) {
                    fail(open, 1,
                         "field " + std::to_string(fields.size() + 1) +
                             ": the double quote that opens it is not closed before the end of the file");
                    field.end = n;
                    fields.push_back(field);
                    // With no closing quote the rest of the text belongs to this field, so the
                    // record ends there too.
                    return n;
                }
                q = static_cast<std::size_t>(quote - text.data());
                // Two double quotes in a row stand for one inside the field. Both are stepped
                // over, so the second cannot be taken for the closing one.
                if (q + 1 < n && text[q + 1] == '"') {
                    field.escaped = true;
                    q += 2;
                    continue;
                }
                break;
            }
            field.end = q;
            pos = q + 1;
            // The closing quote was past the known line end, so that end lay inside the field. In
            // "a\nb",c with a real line feed at offset 2, `pos` is 5 and the line end must be
            // found again, or the search for the next comma would get an empty range.
            if (pos > lineEnd) findLineEnd(pos);
            if (pos < n && text[pos] != ',' && text[pos] != '\n') {
                const std::size_t from = pos;
                const char* comma = find(text, pos, lineEnd, ',');
                // Skipping to the next comma or line end lets the scan go on with the following
                // fields. The stray text is left out of the field, whose span still ends at the
                // closing quote.
                pos = comma != nullptr ? static_cast<std::size_t>(comma - text.data()) : lineEnd;
                fail(from, pos - from,
                     "field " + std::to_string(fields.size() + 1) +
                         ": text after its closing double quote; a quoted field ends at a comma or the line end "
                         "(a double quote inside it is written twice)");
            }
        } else {
            field.begin = pos;
            const char* comma = find(text, pos, lineEnd, ',');
            pos = comma != nullptr ? static_cast<std::size_t>(comma - text.data()) : lineEnd;
            field.end = pos;
        }
        fields.push_back(field);
        // The offset returned is that of the line feed itself, or the text's size; the caller has
        // to step past it to reach the next record.
        if (pos >= n || text[pos] == '\n') return pos;
        ++pos;  // past the comma
    }
}

bool csvLineEndsInQuotes(std::string_view line, bool startsInQuotes) {
    // Without a double quote the state cannot change, which settles such lines in one search.
    if (std::memchr(line.data(), '"', line.size()) == nullptr) return startsInQuotes;
    bool inQuotes = startsInQuotes;
    // A line that starts inside quotes continues a field, so its first byte is no field start.
    bool fieldStart = !startsInQuotes;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inQuotes) {
            if (c != '"') continue;
            if (i + 1 < line.size() && line[i + 1] == '"') {
                ++i;
                continue;
            }
            inQuotes = false;
            fieldStart = false;
        } else if (c == ',') {
            fieldStart = true;
        } else {
            // A quote opens a field only right after a comma or at the line start: x,"a ends in
            // quotes, x"a does not. After a closing quote nothing reopens before the next comma.
            inQuotes = c == '"' && fieldStart;
            fieldStart = false;
        }
    }
    return inQuotes;
}

// Appends to `out` without clearing it. `raw` is the field without its enclosing quotes, as
// readRecord() delimits it.
void decodeField(std::string_view raw, DataFormat format, bool quoted, std::string& out) {
    if (format == DataFormat::Csv) {
        for (std::size_t i = 0; i < raw.size(); ++i) {
            out.push_back(raw[i]);
            // The first quote of a pair has been copied and the second is skipped, so a""b becomes
            // a"b. Unquoted fields are copied unchanged.
            if (quoted && raw[i] == '"' && i + 1 < raw.size() && raw[i + 1] == '"') ++i;
        }
        return;
    }
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // A backslash at the very end has nothing to combine with and is kept.
        if (c != '\\' || i + 1 == raw.size()) {
            out.push_back(c);
            continue;
        }
        const char next = raw[i + 1];
        // 0 can serve as "no escape" because none of the four escapes decodes to it.
        const char decoded = next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next == '\\' ? '\\' : 0;
        if (decoded == 0) {
            out.push_back(c);  // not an escape: the backslash is a byte of the field
            continue;
        }
        out.push_back(decoded);
        // Taking both bytes together matters for an escaped backslash: \\t gives a backslash and
        // the letter t, not a tab.
        ++i;
    }
}

FieldNumber readFieldNumber(std::string_view field, Number& value, std::string* why) {
    field = trimBlanks(field);
    const char* problem = nullptr;
    const std::size_t length = readNumber(field, value, problem);
    // The whole trimmed field must be the number, so "12abc" is No. readNumber() may already have
    // stored 12 by then, so `value` counts only when the answer is Yes.
    if (length == 0 || length != field.size()) return FieldNumber::No;
    if (problem == nullptr) return FieldNumber::Yes;
    // The length is reported even for a number that does not fit, so 99999999999999999999 gets
    // here rather than passing for a string.
    if (why != nullptr) *why = problem;
    return FieldNumber::OutOfRange;
}

void appendStringField(std::string& out, std::string_view text, DataFormat format, bool lone) {
    if (format == DataFormat::Tsv) {
        for (const char c : text) {
            switch (c) {
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\\': out += "\\\\"; break;
                default: out.push_back(c);
            }
        }
        return;
    }
    Number number;
    // Quotes also go around text that would read as a number, even one out of range, so the string
    // 42 is written "42". A lone empty string becomes "" so that its line is not blank.
    const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos ||
                       readFieldNumber(text, number) != FieldNumber::No || (lone && text.empty());
    if (!quote) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (const char c : text) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
    }
    out.push_back('"');
}

std::string tsvCannotHold(std::string_view text, bool lone) {
    Number number;
    // An empty result means TSV can hold the string. Tabs, line feeds and backslashes need no
    // check, as appendStringField() escapes them.
    switch (readFieldNumber(text, number)) {
        case FieldNumber::Yes: return "it would read back as the number " + number.text();
        case FieldNumber::OutOfRange: return "it would read back as a number outside the range of values";
        case FieldNumber::No: break;
    }
    if (lone && text.empty()) return "the empty string alone on a line is an empty line, which holds no row";
    return {};
}
