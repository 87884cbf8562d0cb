// The JSON string writer: its output must parse back to the input, with each invalid
// UTF-8 byte read as U+FFFD, and never hold a raw control byte, "<", ">" or "&".
#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/writer.h"
#include "text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string encoded;
  json::appendString(encoded, input);
  for (const char c : encoded) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
  }
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(encoded, ec);
  if (ec || !parsed.is_string()) std::abort();
  if (std::string_view(parsed.get_string()) != text::sanitizeUTF8(input)) std::abort();
  return 0;
}
