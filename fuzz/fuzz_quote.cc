// The %q quoter: its output is valid UTF-8, quoted, and holds no control byte.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "text/quote.h"
#include "text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string quoted = text::quote(input);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  if (text::sanitizeUTF8(quoted) != quoted) std::abort();
  for (const char c : quoted) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) std::abort();
  }
  return 0;
}
