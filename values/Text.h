// The wording of input text inside messages. Input may hold any bytes, and a
// line may be very long, so text quoted from it is made safe to print: control
// bytes and bytes that are not UTF-8 are shown as escapes (\t, \r, \n, \xNN,
// with "\" itself left as it is, since the input has no escapes), and a quoted
// text is cut to about kQuoteLimit bytes, ending in "...".
//
// Free functions on values; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::size_t kQuoteLimit = 200;

// Appends the text with every byte that a terminal could misread escaped, and
// returns how many columns the appended text takes on a terminal (one per
// UTF-8 character, one per byte of an escape).
std::size_t appendShown(std::string& out, std::string_view text);

// The text between double quotes, shown as by appendShown() and cut to about
// kQuoteLimit bytes (never inside a UTF-8 character).
std::string quoted(std::string_view text);

// The length of the longest prefix of text with at most `limit` bytes that
// does not end inside a UTF-8 character.
std::size_t cutPoint(std::string_view text, std::size_t limit);

// Blanks are spaces and tabs: those around names, values, operators and
// punctuation in rule lines, headers and data lines are no part of them.
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The text without the blanks at its start and end; `offset` (where the text
// stands in its line) moves to where the result starts, so that messages
// still point into the line as written.
inline std::string_view trimBlanks(std::string_view text, std::size_t& offset) {
    std::size_t first = 0, last = text.size();
    while (first < last && isBlank(text[first])) ++first;
    while (last > first && isBlank(text[last - 1])) --last;
    offset += first;
    return text.substr(first, last - first);
}
inline std::string_view trimBlanks(std::string_view text) {
    std::size_t offset = 0;
    return trimBlanks(text, offset);
}

// 1234567 as "1,234,567".
inline std::string grouped(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// "1 column", "2 columns", "29,727,343 derivations".
inline std::string plural(std::size_t n, std::string_view word) {
    std::string out = grouped(n);
    out.push_back(' ');
    out.append(word);
    if (n != 1) out.push_back('s');
    return out;
}
