// Small helpers for the wording of messages about input text.
#pragma once

#include <string>
#include <string_view>

// The text between double quotes, exactly as written.
inline std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return out;
}

// "1 column", "2 columns".
inline std::string plural(std::size_t n, std::string_view word) {
    std::string out = std::to_string(n);
    out.push_back(' ');
    out.append(word);
    if (n != 1) out.push_back('s');
    return out;
}
