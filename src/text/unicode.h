// Unicode text operations shared by settings, command line and decoder.
// Invalid UTF-8 bytes are never an error: they pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace text {

// True for the Unicode White_Space characters.
bool isWhiteSpace(char32_t cp);

// `s` without the Unicode White_Space characters at both ends; nothing inside changes.
std::string_view trimSpace(std::string_view s);

// `s` lower-cased code point by code point with the Unicode simple lower-case mapping.
std::string toLower(std::string_view s);
// `s` with the ASCII letters A-Z lower-cased and every other byte unchanged: how name
// resolution and URL schemes compare.
std::string asciiLower(std::string_view s);

// True when `a` and `b` are equal under Unicode simple case folding ("STATUS", "Status"
// and "status" are all equal).
bool equalFold(std::string_view a, std::string_view b);

}  // namespace text
