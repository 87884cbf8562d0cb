// Walking UTF-8 text one code point at a time, the way the rest of the tool sees it.
//
// A byte that does not start a valid, shortest-form sequence for a code point up to
// U+10FFFF (surrogates excluded) is an invalid byte: it decodes on its own, width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

struct DecodedRune {
  char32_t codePoint;  // U+FFFD for an invalid byte
  std::size_t width;   // bytes consumed, 1 to 4; 1 for an invalid byte
  bool valid;          // false for an invalid byte
  // Invalid only for want of bytes: `s` ends inside a sequence that is valid so far, so
  // more text may yet complete it.
  bool truncated;
};

// Decodes the code point starting at `s[pos]`; `pos` must be < s.size().
DecodedRune decodeRune(std::string_view s, std::size_t pos);

// Appends the UTF-8 encoding of `cp` (a valid scalar value) to `out`.
void appendUTF8(std::string& out, char32_t cp);

// `s` with every invalid byte replaced by U+FFFD (one per byte).
std::string sanitizeUTF8(std::string_view s);

}  // namespace text
