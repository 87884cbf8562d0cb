/*
 * Builds JSON text by appending to one string. Every call that adds a member goes through key
 * first, then appends its value; names and string values share the escaping of appendString. The
 * constructor wrote the opening brace, so finish only closes the object, and must come last.
 */
#include "json/writer.h"

#include "text/utf8.h"

namespace json {

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t pos = 0; pos < s.size();) {
    const text::DecodedRune r = text::decodeRune(s, pos);
    if (!r.valid) {
      out += "\\ufffd";
      pos += 1;
      continue;
    }
    switch (r.codePoint) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'<':
        out += "\\u003c";
        break;
      case U'>':
        out += "\\u003e";
        break;
      case U'&':
        out += "\\u0026";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (r.codePoint < 0x20) {
          out += "\\u00";
          out.push_back(kHex[r.codePoint >> 4]);
          out.push_back(kHex[r.codePoint & 0xF]);
        } else {
          // Copies the source bytes, so valid UTF-8 needs no re-encoding.
          out.append(s.substr(pos, r.width));
        }
    }
    pos += r.width;
  }
  out.push_back('"');
}

void ObjectWriter::key(std::string_view k) {
  // The comma precedes every member but the first, so none trails before the brace.
  if (!empty_) text_.push_back(',');
  empty_ = false;
  appendString(text_, k);
  text_.push_back(':');
}

ObjectWriter& ObjectWriter::string(std::string_view k, std::string_view value) {
  key(k);
  appendString(text_, value);
  return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view k, std::int64_t value) {
  key(k);
  text_ += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool value) {
  key(k);
  text_ += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view json) {
  key(k);
  text_ += json;
  return *this;
}

std::string ObjectWriter::finish() {
  // With no members this yields {}. The move gives text_ away.
  text_.push_back('}');
  return std::move(text_);
}

}  // namespace json
