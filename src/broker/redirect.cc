#include "broker/redirect.h"

#include <algorithm>

#include "text/quote.h"
#include "text/unicode.h"

namespace broker {

namespace {

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) {
  return isDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986, 5.2.4: "." and ".." segments removed, ".." never climbing above the
// root. Only literal dots count: "%2e%2e" is a segment like any other and stays as
// written, so no escaped dot turns into a ".." on the wire.
std::string removeDotSegments(std::string_view in) {
  const auto dropLastSegment = [](std::string& out) {
    const std::size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLastSegment(out);
    } else if (in == "/..") {
      in = "/";
      dropLastSegment(out);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t next = in.find('/', 1);
      out += in.substr(0, next);
      in.remove_prefix(next == std::string_view::npos ? in.size() : next);
    }
  }
  return out;
}

// RFC 3986, 5.2.3: a relative path put in place of the base path's last segment.
std::string mergePaths(const URLReference& base, std::string_view path) {
  if (base.hasAuthority && base.path.empty()) {
    // Appended rather than `"/" + ...`: g++ 12 at -O3 sees a false overlap in the
    // inlined insert and warns (-Wrestrict).
    std::string out = "/";
    out += path;
    return out;
  }
  const std::size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(path);
  return base.path.substr(0, slash + 1) + std::string(path);
}

// The zone of a decoded host name ("eth0" of "fe80::1%eth0"), empty when none.
std::string_view zoneOf(std::string_view host) {
  const std::size_t percent = host.find('%');
  return percent == std::string_view::npos ? std::string_view() : host.substr(percent + 1);
}

// True when the last label of a host name is a number ("127.1", "10.0x1"): the
// resolver reads such a name as an IPv4 address in short form, so no names lie below
// it, whatever they look like.
bool endsInNumber(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  const std::size_t dot = name.rfind('.');
  std::string_view label = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (label.starts_with("0x") || label.starts_with("0X")) {
    label.remove_prefix(2);
    return std::all_of(label.begin(), label.end(), isHexDigit);
  }
  return !label.empty() && std::all_of(label.begin(), label.end(), isDecimalDigit);
}

}  // namespace

bool isFollowedRedirect(int status, std::string_view location) {
  const bool redirect =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirect && !location.empty();
}

base::Result<std::string> resolveLocation(const RequestURL& base, std::string_view location) {
  auto parsed = parseReference(location);
  if (!parsed) {
    return base::Error("failed to parse Location header " + text::quote(redactURL(location)) +
                       ": " + parsed.error().message());
  }
  const URLReference& ref = parsed.value();
  if (!ref.scheme.empty() && !ref.hasAuthority) {
    // "scheme:path" names no host, so it is never requested: it stands as written.
    // Worked on, its path could even come to read as an authority ("http:/.//h").
    std::string out = ref.scheme + ":" + ref.path;
    if (ref.hasQuery) {
      out += '?';
      out += encodeTargetBytes(ref.query, true);
    }
    return out;
  }

  // RFC 3986, 5.2.2. Scheme, authority and query are taken over as written from the
  // reference or the base; only the path is worked on.
  const std::string& scheme = ref.scheme.empty() ? base.scheme : ref.scheme;
  const URLReference* authority = &base.parts;
  const URLReference* query = &ref;
  std::string path;
  if (ref.hasAuthority) {
    authority = &ref;
    path = removeDotSegments(ref.path);
  } else if (ref.path.empty()) {
    path = base.parts.path;  // as it was sent
    if (!ref.hasQuery) query = &base.parts;
  } else if (ref.path.starts_with('/')) {
    path = removeDotSegments(ref.path);
  } else {
    path = removeDotSegments(mergePaths(base.parts, ref.path));
  }

  std::string out = scheme.empty() ? std::string() : scheme + ":";
  if (authority->hasAuthority) {
    out += "//";
    out += authority->authority;
  } else if (path.starts_with("//")) {
    // Against a base without authority, such a path would read as one: "/." keeps
    // it a path.
    out += "/.";
  }
  out += encodeTargetBytes(path, false);
  if (query->hasQuery) {
    out += '?';
    out += encodeTargetBytes(query->query, true);
  }
  return out;
}

std::string refererFor(const RequestURL& previous) {
  const URLReference& parts = previous.parts;
  std::string out = previous.scheme + "://" + parts.host;
  if (!parts.port.empty()) out += ":" + parts.port;
  return out + previous.target;
}

bool isSameHostOrSubdomain(std::string_view host, std::string_view original) {
  // An address matches the same address (written alike or not) in the same zone, and
  // nothing else: nothing lies below it.
  const auto hostAddress = ipLiteral(host);
  const auto originalAddress = ipLiteral(original);
  if (hostAddress || originalAddress) {
    return hostAddress && originalAddress && *hostAddress == *originalAddress &&
           zoneOf(host) == zoneOf(original);
  }
  // Name resolution compares ASCII letters without regard to case and every other
  // byte exactly, so that is what is done here; a final dot only marks a name as
  // absolute.
  const std::string h = text::asciiLower(withoutFinalDot(host));
  const std::string o = text::asciiLower(withoutFinalDot(original));
  if (h == o) return true;
  if (o.empty() || endsInNumber(o)) return false;
  return h.size() > o.size() && h.ends_with(o) && h[h.size() - o.size() - 1] == '.';
}

std::optional<base::Error> redirectLimit(int sent) {
  if (sent >= kMaxRequests) return base::Error("stopped after 10 redirects");
  return std::nullopt;
}

base::Result<Hop> nextHop(const RedirectStep& step) {
  if (auto stopped = redirectLimit(step.sent)) return *stopped;
  Hop next = step.hop;
  // 301-303 turn the request into a GET without a body; 307/308 repeat it as it was.
  if (step.status != 307 && step.status != 308) next.post = false;
  const bool downgrade = step.current.scheme == "https" && step.next.scheme == "http";
  if (downgrade) {
    next.referer.reset();
  } else {
    next.referer = refererFor(step.current);
  }
  // The key only goes to the host it was meant for (and its subdomains, on any port),
  // and never in clear text once the chain has used TLS.
  const bool sawHTTPS = step.sawHTTPS || step.current.scheme == "https";
  next.sendKey = isSameHostOrSubdomain(step.next.hostName, step.original.hostName) &&
                 !(sawHTTPS && step.next.scheme == "http");
  return next;
}

}  // namespace broker
