// Redirect targets: a Location of any shape, resolved against a base URL of any
// shape, never crashes. What resolves against a requested base is again a URL that
// parses, with a request target that starts with "/"; when the Location brings a path,
// scheme or authority of its own, no "." or ".." segment is left in that path, and
// resolving the result once more changes nothing. Hiding the password of a base that
// parses changes nothing else in it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "broker/redirect.h"
#include "broker/request_url.h"

namespace {

bool hasDotSegment(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// The password hidden, and nothing else of the URL changed. A URL without user
// information but with an "@" after its authority may hold a password typed with an
// unescaped "#", "?" or "/": that is hidden from the first ":" after "//" to the last
// "@", which may change more of it, so only the hiding is checked there.
void checkRedaction(std::string_view text, const broker::RequestURL& url) {
  if (url.parts.hasAuthority && !url.hasUserInfo) {
    const std::size_t authorityEnd = text.find("//") + 2 + url.parts.authority.size();
    if (text.find('@', authorityEnd) != std::string_view::npos) {
      const std::size_t colon = text.find(':', text.find("//") + 2);
      const bool hides = colon != std::string_view::npos && colon < text.rfind('@');
      const std::string redacted = broker::redactURL(text);
      if (hides ? redacted.find("***") == std::string::npos : redacted != text) std::abort();
      return;
    }
  }
  const auto redacted = broker::parseRequestURL(broker::redactURL(text));
  if (!redacted) std::abort();
  const broker::RequestURL& r = redacted.value();
  if (r.scheme != url.scheme || r.hostName != url.hostName || r.port != url.port ||
      r.target != url.target || r.user != url.user || r.hasUserInfo != url.hasUserInfo) {
    std::abort();
  }
  if (url.hasUserInfo && url.parts.authority.substr(0, url.parts.authority.rfind('@')).find(':') !=
                             std::string::npos) {
    if (r.password != "***") std::abort();
  } else if (r.password != url.password) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view baseText =
      newline == input.npos ? "http://u:p@h.test:8080/a/b?q" : input.substr(0, newline);
  const std::string_view location = newline == input.npos ? input : input.substr(newline + 1);

  const auto base = broker::parseRequestURL(baseText);
  if (!base) {
    (void)broker::redactURL(baseText);
    return 0;
  }
  checkRedaction(baseText, base.value());
  const auto resolved = broker::resolveLocation(base.value(), location);
  if (!resolved) return 0;
  const auto next = broker::parseRequestURL(resolved.value());
  // Only a base that was actually requested (http or https with a host) can have
  // redirected; what resolves against it must be a URL again.
  const bool requested = (base.value().scheme == "http" || base.value().scheme == "https") &&
                         !base.value().hostName.empty();
  if (requested && !next) std::abort();
  if (!next) return 0;
  const bool sendable = (next.value().scheme == "http" || next.value().scheme == "https") &&
                        !next.value().hostName.empty();
  if (sendable && (next.value().target.empty() || next.value().target.front() != '/')) std::abort();
  const auto ref = broker::parseReference(location);
  if (!ref) std::abort();  // it resolved, so it parsed
  const bool ownPath =
      !ref.value().scheme.empty() || ref.value().hasAuthority || !ref.value().path.empty();
  if (sendable && ownPath) {
    if (hasDotSegment(next.value().parts.path)) std::abort();
    const auto again = broker::resolveLocation(base.value(), resolved.value());
    if (!again || again.value() != resolved.value()) std::abort();
  }
  (void)broker::redactURL(resolved.value());
  (void)broker::refererFor(next.value());
  return 0;
}
