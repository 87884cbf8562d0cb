// The settings readers: integer and flag words never crash, and an integer that is
// accepted is exactly the one a plain decimal reading of its digits gives.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "settings/config.h"
#include "text/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const settings::EnvLookup env = [&input](std::string_view) { return input; };

  constexpr std::int64_t kFallback = 4242;
  const std::int64_t n = settings::envIntOr(env, "N", kFallback);
  const std::string_view trimmed = text::trimSpace(input);
  if (n != kFallback && std::to_string(n) != trimmed) {
    // Accepted forms beyond the canonical one may only add a "+" or leading zeros.
    std::string_view digits = trimmed;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
      digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if ((negative && digits != "0" ? "-" : "") + std::string(digits) != std::to_string(n))
      std::abort();
  }
  const bool a = settings::envBoolOr(env, "B", false);
  const bool b = settings::envBoolOr(env, "B", true);
  if (a && !b) std::abort();  // a word is either in the table (same answer) or falls back

  const auto cfg = settings::loadConfig(env);
  if (cfg.ok() && (cfg.value().BrokerURL.empty() || cfg.value().BrokerURL.back() == '/' ||
                   cfg.value().Timeout.count() <= 0)) {
    std::abort();
  }
  return 0;
}
