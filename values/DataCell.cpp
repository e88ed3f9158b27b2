#include "values/DataCell.h"

#include <cstring>

#include "values/Text.h"

std::string DataCell::printed() const {
    std::string out;
    appendTo(out);
    return out;
}

std::strong_ordering compareCells(const DataCell& a, const DataCell& b) {
    if (a.type != b.type) return a.type <=> b.type;
    if (a.type == CellType::Number) return a.number <=> b.number;
    const std::size_t common = std::min(a.text.size(), b.text.size());
    if (common != 0) {
        const int c = std::memcmp(a.text.data(), b.text.data(), common);  // compares unsigned bytes
        if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.text.size() <=> b.text.size();
}

bool operator==(const DataCell& a, const DataCell& b) { return compareCells(a, b) == 0; }

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

ValueParse parseValueText(std::string_view text) {
    ValueParse result;
    if (!text.empty() && text.front() == '\'') {
        if (text.size() < 2) {
            result.status = Status::failure("a lone quote is not a value");
            return result;
        }
        if (text.back() != '\'') {
            result.status = Status::failure(std::string(text.find('\'', 1) == std::string_view::npos
                                                            ? "the quote is not closed"
                                                            : "text follows the closing quote") +
                                            ": a string ends with \"'\" as the last character of its field");
            return result;
        }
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
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t firstDigit = i;
    std::int64_t magnitude = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (!overflow) {
            magnitude = magnitude * 10 + (text[i] - '0');
            if (magnitude > 2147483648LL) overflow = true;
        }
        ++i;
    }
    if (i == firstDigit) {
        result.status = Status::failure("not a number or a quoted string");
        return result;
    }
    if (overflow || (!negative && magnitude > 2147483647LL)) {
        result.status = Status::failure("number outside the 32-bit range");
        return result;
    }
    result.cell.type = CellType::Number;
    result.cell.number = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    for (std::size_t k = i; k < text.size(); ++k)
        if (!isSpace(text[k])) {
            result.dropped = i;
            break;
        }
    return result;
}

std::string truncatedNumberMessage(std::string_view text, const ValueParse& value) {
    const std::string_view rest = text.substr(value.dropped);
    std::string message = quoted(text) + " is read as the number " + numberText(value.cell.number) +
                          ": the characters " + quoted(rest) + " after its digits are ignored";
    const bool fraction =
        rest.size() > 1 && (rest[0] == '.' || rest[0] == 'e' || rest[0] == 'E') && rest[1] >= '0' && rest[1] <= '9';
    if (fraction)
        message += " (numbers are 32-bit integers)";
    else if (rest[0] == 'x' || rest[0] == 'X')
        message += " (numbers are written in decimal)";
    else
        message += stringHint(text, "for");
    return message;
}

std::string stringHint(std::string_view text, std::string_view purpose) {
    if (text.empty() || text.size() > kQuoteLimit) return {};
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        const std::string_view inner = text.substr(1, text.size() - 2);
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
    if (!letter) return {};
    std::string hint = "; write '";
    hint.append(text);
    hint += "' ";
    hint.append(purpose);
    hint += " the string ";
    hint.append(text);
    return hint;
}

std::string numberText(std::int32_t value) { return std::to_string(value); }
