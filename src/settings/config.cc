#include "settings/config.h"

#include <limits>

#include "build_config.h"
#include "platform/platform.h"
#include "text/unicode.h"

namespace settings {

EnvLookup processEnvironment() { return platform::environmentVariable; }

std::string_view defaultBrokerURL() { return build_config::kDefaultBrokerURL; }

std::string envOr(const EnvLookup& env, std::string_view key, std::string_view fallback) {
  const std::string raw = env(key);
  const std::string_view value = text::trimSpace(raw);
  return std::string(value.empty() ? fallback : value);
}

bool envBoolOr(const EnvLookup& env, std::string_view key, bool fallback) {
  const std::string lowered = text::toLower(env(key));
  const std::string_view word = text::trimSpace(lowered);
  for (const char* yes : {"1", "true", "yes", "y", "on"}) {
    if (word == yes) return true;
  }
  for (const char* no : {"0", "false", "no", "n", "off"}) {
    if (word == no) return false;
  }
  return fallback;
}

std::int64_t envIntOr(const EnvLookup& env, std::string_view key, std::int64_t fallback) {
  const std::string raw = env(key);
  std::string_view digits = text::trimSpace(raw);
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return fallback;
    const int digit = c - '0';
    // Accumulate towards the sign so that the most negative value is reachable.
    if (__builtin_mul_overflow(value, 10, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value)
                  : __builtin_add_overflow(value, digit, &value))) {
      return fallback;
    }
  }
  return value;
}

namespace {

// The key held by the file at `path`, trimmed (possibly empty). The error names the
// variable and the cause, never the path: the variable may hold the key itself by
// mistake.
base::Result<std::string> readAPIKeyFile(const std::string& path) {
  const platform::FileContent file = platform::readSmallFile(path, kMaxAPIKeyFileBytes);
  if (file.status != platform::FileContent::Status::read) {
    return base::Error("read DNS_KESTRAN_API_KEY_FILE: " + file.reason);
  }
  return std::string(text::trimSpace(file.bytes));
}

}  // namespace

base::Result<Config> loadConfig(const EnvLookup& env) {
  std::int64_t timeoutSeconds = envIntOr(env, "DNS_KESTRAN_TIMEOUT_SECONDS", 30);
  if (timeoutSeconds <= 0) timeoutSeconds = 30;

  std::string brokerURL = envOr(env, "DNS_KESTRAN_URL", defaultBrokerURL());
  while (!brokerURL.empty() && brokerURL.back() == '/') brokerURL.pop_back();

  const std::string rawKey = env("DNS_KESTRAN_API_KEY");
  std::string apiKey(text::trimSpace(rawKey));
  // Read now, in the order of the settings; the file itself only once the checks
  // before it have passed.
  const std::string keyFile = envOr(env, "DNS_KESTRAN_API_KEY_FILE", "");

  Config cfg;
  // Limits beyond what 64-bit nanoseconds hold (about 292 years) saturate rather
  // than wrap into a negative, that is unlimited or already expired, limit.
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(timeoutSeconds, std::int64_t{1'000'000'000}, &nanos)) {
    nanos = std::numeric_limits<std::int64_t>::max();
  }
  cfg.Timeout = std::chrono::nanoseconds(nanos);
  cfg.InsecureSkipVerify = envBoolOr(env, "DNS_KESTRAN_INSECURE_SKIP_VERIFY", false);
  cfg.LogPath = envOr(env, "DNS_KESTRAN_LOG_PATH", "dns-challenge.log");
  cfg.LogFullValue = envBoolOr(env, "DNS_KESTRAN_LOG_FULL_VALUE", false);
  // Taken as OpenSSL takes them: untrimmed.
  cfg.SSLCertFile = env("SSL_CERT_FILE");
  cfg.SSLCertDir = env("SSL_CERT_DIR");
  cfg.BrokerURL = std::move(brokerURL);
  cfg.APIKey = std::move(apiKey);

  if (cfg.BrokerURL.empty()) return base::Error("missing DNS_KESTRAN_URL");
  if (!keyFile.empty()) {
    // Taking one of the two silently would hide a stale key.
    if (!cfg.APIKey.empty()) {
      return base::Error("both DNS_KESTRAN_API_KEY and DNS_KESTRAN_API_KEY_FILE are set");
    }
    auto loaded = readAPIKeyFile(keyFile);
    if (!loaded) return loaded.error();
    cfg.APIKey = std::move(loaded.value());
  }
  if (cfg.APIKey.empty()) return base::Error("missing DNS_KESTRAN_API_KEY");
  return cfg;
}

}  // namespace settings
