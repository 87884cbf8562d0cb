// Redirect targets: a Location of any shape, resolved against a base URL of any
// shape, never crashes; what resolves against a requested base is again a URL that
// parses, with a request target that starts with "/".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "broker/broker.h"
#include "broker/request_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view baseText =
      newline == input.npos ? "http://u:p@h.test:8080/a/b?q" : input.substr(0, newline);
  const std::string_view location = newline == input.npos ? input : input.substr(newline + 1);

  const auto base = broker::parseRequestURL(baseText);
  if (!base) return 0;
  const auto resolved = broker::resolveLocation(base.value(), location);
  if (!resolved) return 0;
  const auto next = broker::parseRequestURL(resolved.value());
  // Only a base that was actually requested (http or https with a host) can have
  // redirected; what resolves against it must be a URL again.
  const bool requested = (base.value().scheme == "http" || base.value().scheme == "https") &&
                         !base.value().hostName.empty();
  if (requested && !next) std::abort();
  if (next) {
    const bool sendable = (next.value().scheme == "http" || next.value().scheme == "https") &&
                          !next.value().hostName.empty();
    if (sendable && (next.value().target.empty() || next.value().target.front() != '/'))
      std::abort();
    (void)broker::redactURL(resolved.value());
    (void)broker::refererFor(next.value());
  }
  return 0;
}
