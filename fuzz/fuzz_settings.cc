// The settings readers on any input: they never crash, what they accept is in range,
// and trimming is idempotent.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "settings/config.h"
#include "text/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const settings::EnvLookup env = [&input](std::string_view) { return input; };

  // A number is read only from digits: a result other than the fallback needs some.
  constexpr std::int64_t kFallback = 4242;
  const std::int64_t n = settings::envIntOr(env, "N", kFallback);
  if (n != kFallback && input.find_first_of("0123456789") == std::string::npos) std::abort();

  // A word is either in the table (the same answer whatever the fallback) or falls back.
  if (settings::envBoolOr(env, "B", false) && !settings::envBoolOr(env, "B", true)) std::abort();

  const std::string_view trimmed = text::trimSpace(input);
  if (text::trimSpace(trimmed) != trimmed) std::abort();
  if (settings::envOr(env, "S", "fallback") != (trimmed.empty() ? "fallback" : trimmed)) {
    std::abort();
  }

  const auto cfg = settings::loadConfig(env);
  if (cfg.ok()) {
    const settings::Config& c = cfg.value();
    if (c.BrokerURL.empty() || c.BrokerURL.back() == '/' || c.Timeout.count() <= 0 ||
        c.APIKey.empty() || text::trimSpace(c.APIKey) != c.APIKey || c.LogPath.empty() ||
        text::trimSpace(c.LogPath) != c.LogPath) {
      std::abort();
    }
  }
  return 0;
}
