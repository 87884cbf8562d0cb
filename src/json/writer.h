// The compact JSON writer for everything the tool writes: the request body sent to
// the broker and the request-log lines. Its escaping is part of the contract:
//   `"` and `\` get a backslash; \b \f \n \r \t for those bytes; every other byte
//   below 0x20 as \u00xx (lowercase hex); `<` `>` `&` as \u003c \u003e \u0026;
//   U+2028 and U+2029 as \u2028 and \u2029; each byte that is not part of valid UTF-8
//   as \ufffd; everything else (DEL, "/", valid non-ASCII) unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace json {

// Appends `s` to `out` as a JSON string with the escaping above.
void appendString(std::string& out, std::string_view s);

// Builds one compact JSON object, members in the order they are added, no white space.
class ObjectWriter {
 public:
  ObjectWriter() : text_("{") {}

  ObjectWriter& string(std::string_view key, std::string_view value);
  ObjectWriter& integer(std::string_view key, std::int64_t value);
  ObjectWriter& boolean(std::string_view key, bool value);
  // A member whose value is already JSON text (an array of objects built by another
  // ObjectWriter), written as given.
  ObjectWriter& raw(std::string_view key, std::string_view json);

  // The finished object, ending with its closing brace.
  std::string finish();

 private:
  void key(std::string_view k);

  std::string text_;
  bool empty_ = true;
};

}  // namespace json
