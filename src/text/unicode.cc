#include "text/unicode.h"

#include <utf8proc.h>

#include "text/utf8.h"

namespace text {

bool isWhiteSpace(char32_t cp) {
  switch (cp) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const DecodedRune r = decodeRune(s, begin);
    if (!r.valid || !isWhiteSpace(r.codePoint)) break;
    begin += r.width;
  }
  // Walk forward so multi-byte white space at the end is recognised; remember where
  // the last non-space code point ended.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    const DecodedRune r = decodeRune(s, pos);
    pos += r.width;
    if (!r.valid || !isWhiteSpace(r.codePoint)) end = pos;
  }
  return s.substr(begin, end - begin);
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const DecodedRune r = decodeRune(s, pos);
    if (r.valid) {
      appendUTF8(
          out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.codePoint))));
    } else {
      out.push_back(s[pos]);
    }
    pos += r.width;
  }
  return out;
}

namespace {

bool runesFoldEqual(char32_t a, char32_t b) {
  if (a == b) return true;
  const auto ia = static_cast<utf8proc_int32_t>(a);
  const auto ib = static_cast<utf8proc_int32_t>(b);
  // Simple case folding puts a code point in an orbit with its upper- and lower-case
  // forms; two code points share an orbit when either mapping agrees (so the Kelvin
  // sign matches "k" and the long s matches "S").
  return utf8proc_tolower(ia) == utf8proc_tolower(ib) ||
         utf8proc_toupper(ia) == utf8proc_toupper(ib);
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const DecodedRune ra = decodeRune(a, i);
    const DecodedRune rb = decodeRune(b, j);
    if (!ra.valid || !rb.valid) {
      if (ra.valid != rb.valid || ra.codePoint != rb.codePoint) return false;
    } else if (!runesFoldEqual(ra.codePoint, rb.codePoint)) {
      return false;
    }
    i += ra.width;
    j += rb.width;
  }
  return i == a.size() && j == b.size();
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace text
