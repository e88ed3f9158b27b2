/*
 * Turns arbitrary bytes into a JSON value, as a string if isUtf8() accepts them and as a hex
 * object if not. The check comes first because nlohmann::json by default throws when it serializes
 * a string that is not valid UTF-8.
 */
#include "app/JsonText.h"

bool isUtf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80, high = 0xbf;  // the allowed range of the second byte
        // C0 and C1 are refused since they could only begin overlong forms. The narrowed second
        // byte does the rest: ED A0 80 would be the surrogate U+D800, and F4 90 80 80 would be
        // U+110000.
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            if (c == 0xe0) low = 0xa0;
            if (c == 0xed) high = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            if (c == 0xf0) low = 0x90;
            if (c == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        // The length test must come first: it keeps a sequence cut off at the end from being read
        // past the last byte.
        if (i + length > n || s[i + 1] < low || s[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xbf) return false;
        i += length;
    }
    return true;
}

nlohmann::json jsonText(std::string_view bytes) {
    if (isUtf8(bytes)) return std::string(bytes);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        // char may be signed, and a negative value would give a negative index into kDigits.
        const auto c = static_cast<unsigned char>(ch);
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return nlohmann::json{{"hex", hex}};
}
