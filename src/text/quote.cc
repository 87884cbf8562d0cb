/*
 * Renders text for messages in two escaped forms. Both loops step through the input by the width
 * decodeRune reports, so an invalid byte is passed over alone and written as \xNN, while a code
 * point is either copied as its original bytes or handed to appendEscaped. They differ in what
 * they escape: quote asks isPrintable, which goes by the utf8proc category, and escapeControls
 * tests fixed ranges and leaves quotes and backslashes alone.
 */
#include "text/quote.h"

#include <utf8proc.h>

#include <cstdio>

#include "text/utf8.h"

namespace text {

bool isPrintable(char32_t cp) {
  if (cp == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

namespace {

void appendHex(std::string& out, const char* format, unsigned long value) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, format, value);
  out.append(buf, static_cast<std::size_t>(n));
}

void appendEscaped(std::string& out, char32_t cp) {
  switch (cp) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    appendHex(out, "\\x%02lx", cp);
  } else if (cp < 0x10000) {
    appendHex(out, "\\u%04lx", cp);
  } else {
    appendHex(out, "\\U%08lx", cp);
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < s.size();) {
    const DecodedRune r = decodeRune(s, pos);
    if (!r.valid) {
      // The byte is read from `s` because r.codePoint is U+FFFD here. Without the cast, a signed
      // char 0xFF would widen to a huge value and print far more than two digits.
      appendHex(out, "\\x%02lx", static_cast<unsigned char>(s[pos]));
    } else if (r.codePoint == U'"' || r.codePoint == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.codePoint));
    } else if (isPrintable(r.codePoint)) {
      out.append(s.substr(pos, r.width));
    } else {
      appendEscaped(out, r.codePoint);
    }
    pos += r.width;
  }
  out.push_back('"');
  return out;
}

namespace {

bool isTerminalControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const DecodedRune r = decodeRune(s, pos);
    if (!r.valid) {
      appendHex(out, "\\x%02lx", static_cast<unsigned char>(s[pos]));
    } else if (isTerminalControl(r.codePoint)) {
      appendEscaped(out, r.codePoint);
    } else {
      out.append(s.substr(pos, r.width));
    }
    pos += r.width;
  }
  return out;
}

}  // namespace text
