/*
 * Turns raw input bytes into printable text for messages. quoted() first picks a cut with
 * cutPoint(), then passes the kept prefix to appendShown(), which walks it and copies a character
 * or writes an escape at each step. Nothing is shared between calls; output goes only to the
 * caller's string or the returned one.
 */
#include "values/Text.h"

namespace {

// The length of the UTF-8 character that starts at text[i], or 0 when the
// bytes there are not one.
std::size_t utf8Length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t n = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
        n = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        n = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        n = 4;
    else
        return 0;
    // Must come before the loop, which would otherwise read past the view; a sequence cut short by
    // the end yields 0.
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return n;
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t appendShown(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::size_t columns = 0;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
            ++columns;
            ++i;
            continue;
        }
        if (c >= 0x80) {
            if (const std::size_t n = utf8Length(text, i); n != 0) {
                out.append(text.substr(i, n));
                ++columns;
                i += n;
                continue;
            }
        }
        if (c == '\t' || c == '\r' || c == '\n') {
            out.push_back('\\');
            out.push_back(c == '\t' ? 't' : c == '\r' ? 'r' : 'n');
            columns += 2;
        } else {
            // 0x1b gives "\x1b", 4 columns; the array has no terminator, so sizeof is exactly 4.
            const char escape[] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
            out.append(escape, sizeof escape);
            columns += sizeof escape;
        }
        // Advances one byte only, so after a bad lead the next byte is judged afresh: E2 41
        // becomes "\xe2A".
        ++i;
    }
    return columns;
}

std::size_t cutPoint(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    // text[end] is the first byte dropped. For 61 C3 A9 and limit 2, A9 moves end to 1, dropping
    // the whole character.
    std::size_t end = limit;
    // Back off over continuation bytes (at most three) to a character start.
    for (int k = 0; k < 3 && end > 0 && isContinuation(text[end]); ++k) --end;
    return end;
}

std::string quoted(std::string_view text) {
    // The limit counts input bytes before escaping, so the result can be longer.
    const std::size_t keep = cutPoint(text, kQuoteLimit);
    std::string out;
    out.reserve(keep + 8);
    out.push_back('"');
    appendShown(out, text.substr(0, keep));
    if (keep < text.size()) out.append("...");
    out.push_back('"');
    return out;
}
