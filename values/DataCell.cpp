/*
 * Compares and prints cells, and turns the text form of a value into a cell. parseValueText()
 * picks string or number by the first byte; numbers go through the inline readNumber(), which
 * hands those with a fraction or exponent to readFloatNumber(). A number that is present but
 * unusable comes back as a nonzero length plus a `problem` text, which becomes a failed status.
 * Text left over after a number is no failure: `dropped` records where it starts, and
 * truncatedNumberMessage() works from that offset, with stringHint() adding advice.
 */
#include "values/DataCell.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "values/Text.h"

std::string DataCell::printed() const {
    std::string out;
    appendTo(out);
    return out;
}

std::strong_ordering compareCells(const DataCell& a, const DataCell& b) {
    // The numeric order of CellType decides here, so an Unset cell (-1) sorts before numbers and
    // strings.
    if (a.type != b.type) return a.type <=> b.type;
    if (a.type == CellType::Number) return a.number <=> b.number;
    const std::size_t common = std::min(a.text.size(), b.text.size());
    // An empty view may hold a null pointer, which memcmp must not be given even for zero bytes.
    if (common != 0) {
        const int c = std::memcmp(a.text.data(), b.text.data(), common);  // compares unsigned bytes
        if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // The common bytes are equal, so the shorter string comes first: "ab" before "abc".
    return a.text.size() <=> b.text.size();
}

bool operator==(const DataCell& a, const DataCell& b) { return compareCells(a, b) == 0; }

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// The float of `text`, whose digits end at digitsEnd and whose fraction or
// exponent ends at `end`; `firstDigit` follows the sign.
std::size_t readFloatNumber(std::string_view text, std::size_t firstDigit, std::size_t digitsEnd, std::size_t end,
                            Number& number, const char*& problem) {
    // from_chars reads no "+" sign.
    const std::size_t from = text[0] == '+' ? 1 : 0;
    double value = 0;
    const auto [stop, error] =
        std::from_chars(text.data() + from, text.data() + end, value, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        // Too small to hold is 0.0, too large an error: which one by the
        // place of the first significant digit and the exponent.
        long long place = 0;
        bool seen = false;
        std::size_t k = firstDigit;
        for (; k < end && text[k] != 'e' && text[k] != 'E'; ++k) {
            if (text[k] == '.') continue;
            if (!seen && text[k] != '0') seen = true;
            // `place` is the power of ten that goes with the digits written as 0.ddd: "250e400"
            // gives 3 (0.250 times 10^3), "0.002e-400" gives -2. Leading zeros of the integer part
            // count for nothing.
            if (k < digitsEnd && seen) ++place;
            if (k > digitsEnd && !seen) --place;
        }
        long long exponent = 0;
        if (k < end) {
            // readNumber() takes an exponent only when a digit follows it, so text[j] and the byte
            // after a sign lie inside the text.
            std::size_t j = k + 1;
            const bool down = text[j] == '-';
            if (text[j] == '+' || text[j] == '-') ++j;
            // Stopping once the exponent reaches 100000 keeps a long run of digits from
            // overflowing it.
            for (; j < end && exponent < 100000; ++j) exponent = exponent * 10 + (text[j] - '0');
            if (down) exponent = -exponent;
        }
        // A value out of range is far from 1, so the sign of the sum tells the two cases apart:
        // "0.002e-400" gives -2 - 400 = -402 and becomes 0.0, while "1e400" gives 1 + 400 = 401
        // and is an error.
        if (!seen || place + exponent <= 0) {
            number = Number::real(0.0);
            return end;
        }
        problem = "float outside the range of a double";
        return end;
    }
    if (error != std::errc{} || stop != text.data() + end) {
        problem = "not a number";
        return end;
    }
    number = Number::real(value);
    return end;
}

ValueParse parseValueText(std::string_view text) {
    ValueParse result;
    if (!text.empty() && text.front() == '\'') {
        if (text.size() < 2) {
            result.status = Status::failure("a lone quote is not a value");
            return result;
        }
        if (text.back() != '\'') {
            // The search from the second byte only chooses the message: 'abc has no further quote,
            // 'abc'x has one.
            result.status = Status::failure(std::string(text.find('\'', 1) == std::string_view::npos
                                                            ? "the quote is not closed"
                                                            : "text follows the closing quote") +
                                            ": a string ends with \"'\" as the last character of its field");
            return result;
        }
        // Quotes in between are kept as they are: 'it's' holds it's, and '' holds the empty
        // string.
        result.cell.type = CellType::String;
        result.cell.text = text.substr(1, text.size() - 2);
        return result;
    }
    if (text.empty()) {
        result.status = Status::failure("empty value");
        return result;
    }
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    const char* problem = nullptr;
    // Text made only of blanks arrives here as an empty view and is reported through length 0.
    const std::size_t length = readNumber(text.substr(i), result.cell.number, problem);
    if (length == 0) {
        result.status = Status::failure("not a number or a quoted string");
        return result;
    }
    if (problem != nullptr) {
        result.status = Status::failure(problem);
        return result;
    }
    result.cell.type = CellType::Number;
    // From here `i` is an offset into the whole text, skipped blanks included. For " 12 ab" it is
    // 3, so `dropped` is 3 and the ignored rest is " ab"; for "12  " `dropped` stays 0.
    i += length;
    for (std::size_t k = i; k < text.size(); ++k)
        if (!isSpace(text[k])) {
            result.dropped = i;
            break;
        }
    return result;
}

std::string truncatedNumberMessage(std::string_view text, const ValueParse& value) {
    // `dropped` must lie inside the text, as parseValueText() sets it, because rest[0] is read
    // below without a check.
    const std::string_view rest = text.substr(value.dropped);
    std::string message = quoted(text) + " is read as the number " + numberText(value.cell.number) +
                          ": the characters " + quoted(rest) + " after its digits are ignored";
    // "3." or "3.x": a point with no digit after it makes no float.
    const bool bareDot = rest[0] == '.' && (rest.size() == 1 || !isDigit(rest[1]));
    // One explanation at most is added. "0x1F" is read as 0 with the rest "x1F" and gets the
    // decimal note; the isFloat() test keeps "1.0x" out of that case.
    if (bareDot)
        message += " (a float has digits on both sides of its point)";
    else if ((rest[0] == 'x' || rest[0] == 'X') && value.dropped > 0 && text[value.dropped - 1] == '0' &&
             !value.cell.number.isFloat())
        message += " (numbers are written in decimal)";
    else
        message += stringHint(text, "for");
    return message;
}

std::string stringHint(std::string_view text, std::string_view purpose) {
    if (text.empty() || text.size() > kQuoteLimit) return {};
    // The size test keeps a lone double quote from counting as both the opening and the closing
    // one.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        const std::string_view inner = text.substr(1, text.size() - 2);
        // Either kind of quote inside means no hint. Blanks and punctuation are accepted here,
        // unlike in the bare word below.
        if (inner.find_first_of("'\"") != std::string_view::npos) return {};
        return "; double quotes do not make a string: write '" + std::string(inner) + "' " + std::string(purpose) +
               " the string " + std::string(inner);
    }
    bool letter = false;
    for (const char c : text) {
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!alpha && !(c >= '0' && c <= '9')) return {};
        letter = letter || alpha;
    }
    // Digits alone already read as a number, so they get no hint.
    if (!letter) return {};
    std::string hint = "; write '";
    hint.append(text);
    hint += "' ";
    hint.append(purpose);
    hint += " the string ";
    hint.append(text);
    return hint;
}
