/*
 * Decodes, encodes and repairs UTF-8. decodeRune picks the length from the first byte and then
 * checks the bytes after it; any failure yields U+FFFD with width 1, so a loop that adds the width
 * always advances and tries the next byte afresh. sanitizeUTF8 is such a loop, copying valid
 * sequences as they are.
 */
#include "text/utf8.h"

namespace text {
namespace {

constexpr DecodedRune kInvalid{0xFFFD, 1, false, false};
constexpr DecodedRune kTruncated{0xFFFD, 1, false, true};

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedRune decodeRune(std::string_view s, std::size_t pos) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned char b0 = byteAt(0);
  if (b0 < 0x80) return {b0, 1, true, false};

  std::size_t width = 0;
  char32_t cp = 0;
  // The bounds on the second byte rule out overlong forms, surrogates and values
  // above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 are missing because they could only start overlong forms of code points below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  for (std::size_t i = 1; i < width; ++i) {
    // The end is tested before the byte is read. E2 82 at the end of `s` is truncated, whereas E2
    // 41 is plainly invalid, as no further text could complete it.
    if (i == left) return kTruncated;
    const unsigned char b = byteAt(i);
    if (i == 1 ? b < lo || b > hi : !isContinuation(b)) return kInvalid;
    // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, width, true, false};
}

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string sanitizeUTF8(std::string_view s) {
  std::string out;
  // A starting size only: each invalid byte grows to three.
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const DecodedRune r = decodeRune(s, pos);
    if (r.valid) {
      out.append(s.substr(pos, r.width));
    } else {
      appendUTF8(out, 0xFFFD);
    }
    pos += r.width;
  }
  return out;
}

}  // namespace text
