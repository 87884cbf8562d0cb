#include "settings/config.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <limits>
#include <optional>

#include "build_config.h"
#include "platform/platform.h"
#include "text/quote.h"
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

// The port after an address: 1 to 65535 in ASCII digits, leading zeros allowed.
std::optional<std::uint16_t> parsePort(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Whether a DNS server can answer at `address`: never at an unspecified, broadcast or
// multicast address, nor at an IPv6 link-local one, which needs a zone that an entry
// cannot carry. Such an entry could only ever fail its send, so it is refused up front
// rather than found unreachable in every round.
bool canBeServer(const boost::asio::ip::address_v4& address) {
  return !address.is_unspecified() && !address.is_multicast() && address.to_uint() != 0xffffffffU;
}

bool canBeServer(const boost::asio::ip::address_v6& address) {
  if (address.is_v4_mapped()) {
    return canBeServer(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address));
  }
  return !address.is_unspecified() && !address.is_multicast() && !address.is_link_local();
}

// A plain IPv4 or IPv6 address that a DNS server can have; a zone suffix is refused, as
// a query could not carry it across platforms alike.
bool isServerAddress(std::string_view text, bool v6) {
  if (text.empty() || text.find('%') != std::string_view::npos) return false;
  boost::system::error_code notAnAddress;
  if (v6) {
    const auto address = boost::asio::ip::make_address_v6(std::string(text), notAnAddress);
    return !notAnAddress && canBeServer(address);
  }
  if (!platform::isDottedDecimalIPv4(text)) return false;
  const auto address = boost::asio::ip::make_address_v4(std::string(text), notAnAddress);
  return !notAnAddress && canBeServer(address);
}

std::optional<Nameserver> parseNameserver(std::string_view entry) {
  Nameserver server;
  server.Entry = std::string(entry);
  std::string_view address = entry;
  std::string_view port;
  bool v6 = false;
  if (!entry.empty() && entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    address = entry.substr(1, close - 1);
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
    v6 = true;
  } else if (std::count(entry.begin(), entry.end(), ':') > 1) {
    v6 = true;  // a bare IPv6 address, which cannot carry a port
  } else if (const std::size_t colon = entry.find(':'); colon != std::string_view::npos) {
    address = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (!isServerAddress(address, v6)) return std::nullopt;
  server.Address = std::string(address);
  if (!port.empty()) {
    const auto number = parsePort(port);
    if (!number) return std::nullopt;
    server.Port = *number;
  }
  return server;
}

}  // namespace

base::Result<std::vector<Nameserver>> parseNameservers(std::string_view list) {
  std::vector<Nameserver> servers;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = text::trimSpace(list.substr(0, comma));
    auto server = parseNameserver(entry);
    if (!server) {
      return base::Error("DNS_KESTRAN_PROPAGATION_NAMESERVERS: invalid entry " +
                         text::quote(entry));
    }
    servers.push_back(std::move(*server));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return servers;
}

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
  // Zero and negative numbers mean off, unlike the broker's timeout, whose 0 takes
  // the default: an opt-in wait must never start by accident.
  cfg.PropagationTimeoutSeconds =
      std::max<std::int64_t>(0, envIntOr(env, "DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS", 0));
  const std::string nameservers = envOr(env, "DNS_KESTRAN_PROPAGATION_NAMESERVERS", "");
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
  // The list matters only to the check; with the check off, even a broken list must not
  // stop a run that worked before.
  if (cfg.PropagationTimeoutSeconds > 0 && !nameservers.empty()) {
    auto servers = parseNameservers(nameservers);
    if (!servers) return servers.error();
    cfg.PropagationNameservers = std::move(servers.value());
  }
  return cfg;
}

}  // namespace settings
