// JsonText: how text of arbitrary bytes (relation names, rule lines, string
// values) goes into JSON. Text that is valid UTF-8 becomes a JSON string; any
// other text becomes {"hex": "..."}, its bytes as lowercase hexadecimal pairs,
// so nothing is lost and no reader has to guess an encoding. Pure functions;
// safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isUtf8(std::string_view bytes);

nlohmann::json jsonText(std::string_view bytes);
