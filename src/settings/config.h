// The settings of one run, read from the DNS_KESTRAN_* environment variables.
//
// loadConfig reads the variables in a fixed order (timeout, URL, API key, API key file,
// skip verify, log path, full value), then SSL_CERT_FILE and SSL_CERT_DIR, applies defaults and
// returns the Config, or an error whose message is complete for a user ("missing
// DNS_KESTRAN_URL", "missing DNS_KESTRAN_API_KEY"). Unparsable numbers and flags silently take
// their defaults. Only this module reads the environment, always through an EnvLookup.
//
// The key comes from DNS_KESTRAN_API_KEY, or, when that is blank, from the file that
// DNS_KESTRAN_API_KEY_FILE names (trimmed like a setting): a regular file of at most
// kMaxAPIKeyFileBytes, links followed. The file is read only when it is to be used, after the
// URL has passed its check. The checks, first failure wins: "missing DNS_KESTRAN_URL"; "both
// DNS_KESTRAN_API_KEY and DNS_KESTRAN_API_KEY_FILE are set" (both non-blank); "read
// DNS_KESTRAN_API_KEY_FILE: <cause>" (the system's reason, "not a regular file" or "larger
// than 65536 bytes"; never the path, which may be the key itself by mistake); "missing
// DNS_KESTRAN_API_KEY", an empty file included.
//
// After those come the two settings of the propagation check that follows a present:
// DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS (a positive number of seconds turns it on;
// anything else, zero included, leaves it off) and DNS_KESTRAN_PROPAGATION_NAMESERVERS
// (servers to ask instead of the zone's own). The list is examined only when the check is
// on, and only once every other setting has passed: then a malformed entry stops the run
// with 'DNS_KESTRAN_PROPAGATION_NAMESERVERS: invalid entry "<entry>"'.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace settings {

// One server of DNS_KESTRAN_PROPAGATION_NAMESERVERS.
struct Nameserver {
  std::string Entry;    // as written, trimmed
  std::string Address;  // an IPv4 or IPv6 address, without brackets
  std::uint16_t Port = 53;
};

struct Config {
  std::string BrokerURL;                // never empty, never ends in "/"
  std::string APIKey;                   // never empty, trimmed; never printed or logged
  std::chrono::nanoseconds Timeout{0};  // positive whole seconds, 30 by default
  bool InsecureSkipVerify = false;
  std::string LogPath;  // never empty, "dns-challenge.log" by default
  bool LogFullValue = false;
  // SSL_CERT_FILE and SSL_CERT_DIR as given (empty when unset): the trusted roots that
  // override the platform's own, as for every OpenSSL-based tool.
  std::string SSLCertFile;
  std::string SSLCertDir;
  // The propagation check after a successful present: 0 means off.
  std::int64_t PropagationTimeoutSeconds = 0;
  // Empty: ask the zone's own authoritative servers.
  std::vector<Nameserver> PropagationNameservers;
};

// The largest key file that is read; a secret handed over as a file is far smaller.
inline constexpr std::size_t kMaxAPIKeyFileBytes = 65536;

// Returns the value of one environment variable; unset reads as empty.
using EnvLookup = std::function<std::string(std::string_view name)>;

// The lookup of the process environment.
EnvLookup processEnvironment();

// The base URL used when DNS_KESTRAN_URL is unset or blank (a build-time setting).
std::string_view defaultBrokerURL();

base::Result<Config> loadConfig(const EnvLookup& env = processEnvironment());

// The variable, trimmed; `fallback` unchanged when that is empty.
std::string envOr(const EnvLookup& env, std::string_view key, std::string_view fallback);
// The variable lower-cased then trimmed: 1/true/yes/y/on or 0/false/no/n/off; else fallback.
bool envBoolOr(const EnvLookup& env, std::string_view key, bool fallback);
// The variable trimmed, when it is an optionally signed run of ASCII digits within the
// signed 64-bit range; else fallback.
std::int64_t envIntOr(const EnvLookup& env, std::string_view key, std::int64_t fallback);

// The entries of a DNS_KESTRAN_PROPAGATION_NAMESERVERS value, comma-separated, each
// trimmed: "address" or "address:port", IPv6 in brackets ("[::1]:5353"; a bare IPv6
// address without port is taken too). An empty entry, a name, an address with a zone
// suffix ("%eth0"), an address no DNS server can have (unspecified, broadcast
// 255.255.255.255, multicast 224.0.0.0/4 or ff00::/8, IPv6 link-local fe80::/10; an
// IPv4-mapped IPv6 address by its IPv4 part) or a port outside 1-65535 fails with the
// message naming the entry.
base::Result<std::vector<Nameserver>> parseNameservers(std::string_view list);

}  // namespace settings
