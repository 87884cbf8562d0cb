#include "broker/request_url.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <functional>
#include <optional>

#include "broker/broker.h"
#include "broker/redact.h"
#include "text/quote.h"

namespace broker {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// True when `s[i]` is a "%" followed by two hexadecimal digits.
bool startsEscape(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]);
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool isUnreserved(char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Bytes a host may hold as they are, besides percent escapes. Some that RFC 3986
// does not allow ('<', '>', '"') are tolerated, as common clients do.
bool isHostByte(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  return isUnreserved(c) || isSubDelim(c) ||
         std::string_view(":[]<>\"").find(c) != std::string_view::npos;
}

// Why a text does not parse: `lead`, then `quoted` in %q form when set, then `tail`.
// `quoted` views the parsed text itself, so that a message can hide what of it belongs
// to a password.
struct Cause {
  std::string lead;
  std::optional<std::string_view> quoted;
  std::string tail;
};

Cause plainCause(std::string lead) { return Cause{std::move(lead), std::nullopt, {}}; }

// `parse "TEXT": cause`, with TEXT's password hidden by the rule for text that does
// not parse, and hidden as well in what the cause quotes.
std::string parseError(std::string_view text, const Cause& cause) {
  const std::optional<ByteRange> hidden = unparsablePasswordRange(text);
  std::string out = "parse " + text::quote(hideRange(text, hidden)) + ": " + cause.lead;
  if (cause.quoted) {
    const std::string_view piece = *cause.quoted;
    const std::less_equal<const char*> notAfter;
    const bool insideText =
        notAfter(text.data(), piece.data()) && notAfter(piece.data(), text.data() + text.size());
    // A piece from elsewhere cannot be placed, so it is not shown at all.
    const auto offset = static_cast<std::size_t>(piece.data() - text.data());
    out += text::quote(insideText ? hidePiece(piece, offset, hidden) : std::string("***"));
  }
  return out + cause.tail;
}

Cause escapeError(std::string_view s, std::size_t percentAt) {
  return Cause{"invalid URL escape ", s.substr(percentAt, 3), {}};
}

enum class EscapeRules { general, host, zone };

// The cause of the first bad escape or host character in `s`, if any.
std::optional<Cause> checkEscapes(std::string_view s, EscapeRules rules) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (!startsEscape(s, i)) {
        return escapeError(s, i);
      }
      // In a host name only non-ASCII bytes (and "%" itself) may be escaped.
      if (rules == EscapeRules::host && hexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return escapeError(s, i);
      }
      i += 2;
    } else if (rules != EscapeRules::general && !isHostByte(c)) {
      return Cause{"invalid character ", s.substr(i, 1), " in host name"};
    }
  }
  return std::nullopt;
}

// `s` with its escapes decoded; `s` must have passed checkEscapes.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && startsEscape(s, i)) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The one place that reads a port: `colonPort` is empty (none named), ":" (an empty
// port names none either) or ":" and digits, leading zeros allowed. Anything else is a
// parse error. A number beyond 65535 is not: it is kept as written without a value,
// and the connection fails on it.
std::optional<Cause> readPort(std::string_view colonPort, URLReference& out) {
  if (!colonPort.empty() && colonPort[0] != ':') {
    return Cause{"invalid port ", colonPort, " after host"};
  }
  const std::string_view digits = colonPort.empty() ? colonPort : colonPort.substr(1);
  std::uint32_t value = 0;
  bool inRange = true;
  for (char c : digits) {
    if (!isDigit(c)) return Cause{"invalid port ", colonPort, " after host"};
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      inRange = false;
      value = 65536;  // stays beyond the range without overflowing
    }
  }
  out.port = std::string(digits);
  if (!digits.empty() && inRange) out.portNumber = static_cast<std::uint16_t>(value);
  return std::nullopt;
}

// Splits "host[:port]" (host possibly an IP literal in brackets) and checks both,
// the port first.
std::optional<Cause> parseHostPort(std::string_view hostPort, URLReference& out) {
  std::string_view host = hostPort;
  std::string_view colonPort;
  const bool ipLiteral = !hostPort.empty() && hostPort[0] == '[';
  if (ipLiteral) {
    const std::size_t close = hostPort.rfind(']');
    if (close == std::string_view::npos) return plainCause("missing ']' in host");
    colonPort = hostPort.substr(close + 1);
    host = hostPort.substr(0, close + 1);
  } else if (const std::size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    colonPort = hostPort.substr(colon);
    host = hostPort.substr(0, colon);
  }
  if (auto cause = readPort(colonPort, out)) return cause;

  // The zone of an IPv6 literal ("[fe80::1%25eth0]") may escape any byte.
  const std::size_t zone = ipLiteral ? host.find("%25") : std::string_view::npos;
  if (auto cause = checkEscapes(host.substr(0, zone), EscapeRules::host)) return cause;
  if (zone != std::string_view::npos) {
    if (auto cause = checkEscapes(host.substr(zone), EscapeRules::zone)) return cause;
  }
  out.host = std::string(host);
  return std::nullopt;
}

std::optional<Cause> parseAuthority(std::string_view authority, URLReference& out) {
  out.hasAuthority = true;
  out.authority = std::string(authority);
  std::string_view hostPort = authority;
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    hostPort = authority.substr(at + 1);
    const std::size_t colon = userInfo.find(':');
    const std::string_view user = userInfo.substr(0, colon);
    const std::string_view password =
        colon == std::string_view::npos ? std::string_view() : userInfo.substr(colon + 1);
    if (auto cause = checkEscapes(user, EscapeRules::general)) return cause;
    if (auto cause = checkEscapes(password, EscapeRules::general)) return cause;
    out.hasUserInfo = true;
    out.user = percentDecode(user);
    out.password = percentDecode(password);
  }
  return parseHostPort(hostPort, out);
}

// The scheme at the start of `s`, if `s` starts with one followed by ":". A ":"
// first is an error; anything that cannot be a scheme means there is none.
base::Result<std::optional<std::string_view>> splitScheme(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::optional<std::string_view>();
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Error("missing protocol scheme");
      return std::optional<std::string_view>(s.substr(0, i));
    }
    return std::optional<std::string_view>();
  }
  return std::optional<std::string_view>();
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
  if (base.hasAuthority && base.path.empty()) return "/" + std::string(path);
  const std::size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(path);
  return base.path.substr(0, slash + 1) + std::string(path);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The zone of a decoded host name ("eth0" of "fe80::1%eth0"), empty when none.
std::string_view zoneOf(std::string_view host) {
  const std::size_t percent = host.find('%');
  return percent == std::string_view::npos ? std::string_view() : host.substr(percent + 1);
}

// The address a decoded host name is, when it is an IP literal (its zone aside).
std::optional<boost::asio::ip::address> ipAddressOf(std::string_view host) {
  boost::system::error_code notAnAddress;
  const std::size_t percent = host.find('%');
  auto address = boost::asio::ip::make_address(std::string(host.substr(0, percent)), notAnAddress);
  if (notAnAddress) return std::nullopt;
  return address;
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
    return std::all_of(label.begin(), label.end(), isHex);
  }
  return !label.empty() && std::all_of(label.begin(), label.end(), isDigit);
}

// A rootless relative path whose first segment holds ":" would read as a scheme.
bool firstSegmentHasColon(std::string_view path) {
  const std::size_t slash = path.find('/');
  return path.substr(0, slash).find(':') != std::string_view::npos;
}

}  // namespace

std::string encodeTargetBytes(std::string_view s, bool inQuery) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const bool allowed = isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' ||
                         c == '%' || (inQuery && c == '?');
    if (allowed) {
      out.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    }
  }
  return out;
}

base::Result<URLReference> parseReference(std::string_view text) {
  for (char c : text) {
    if (isControl(static_cast<unsigned char>(c))) {
      return base::Error(parseError(text, plainCause("invalid control character in URL")));
    }
  }
  std::string_view rest = text.substr(0, text.find('#'));
  URLReference ref;

  auto scheme = splitScheme(rest);
  if (!scheme) return base::Error(parseError(text, plainCause(scheme.error().message())));
  if (scheme.value()) {
    ref.scheme = std::string(*scheme.value());
    rest.remove_prefix(ref.scheme.size() + 1);
  }

  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    ref.hasQuery = true;
    ref.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (!ref.scheme.empty() && (rest.empty() || rest[0] != '/')) {
    // "scheme:opaque": no authority, so nothing that can be requested.
    ref.path = std::string(rest);
    return ref;
  }
  // Without a scheme, "127.0.0.1:8080/x" is neither a host and port nor a path: a
  // relative reference cannot have ":" in its first segment.
  if (ref.scheme.empty() && !rest.starts_with('/') && firstSegmentHasColon(rest)) {
    return base::Error(
        parseError(text, plainCause("first path segment in URL cannot contain colon")));
  }
  if (rest.starts_with("//") && (!ref.scheme.empty() || !rest.starts_with("///"))) {
    const std::size_t slash = rest.find('/', 2);
    const std::string_view authority = rest.substr(2, slash == rest.npos ? rest.npos : slash - 2);
    if (auto cause = parseAuthority(authority, ref)) return base::Error(parseError(text, *cause));
    rest = slash == rest.npos ? std::string_view() : rest.substr(slash);
  }
  if (auto cause = checkEscapes(rest, EscapeRules::general)) {
    return base::Error(parseError(text, *cause));
  }
  ref.path = std::string(rest);
  return ref;
}

base::Result<RequestURL> parseRequestURL(std::string_view text) {
  auto parsed = parseReference(text);
  if (!parsed) return parsed.error();
  RequestURL url;
  url.parts = std::move(parsed).value();
  const URLReference& parts = url.parts;
  url.text = std::string(text);
  url.scheme = asciiLower(parts.scheme);
  url.hasUserInfo = parts.hasUserInfo;
  url.user = parts.user;
  url.password = parts.password;
  url.port = parts.port;
  if (parts.port.empty()) {
    url.portNumber = url.scheme == "https" ? 443 : 80;
  } else {
    url.portNumber = parts.portNumber;
  }

  std::string_view host = parts.host;
  std::string headerHost(host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // The zone of a link-local address means nothing to the server.
    const std::size_t zone = headerHost.find("%25");
    if (zone != std::string::npos) headerHost.erase(zone, headerHost.size() - 1 - zone);
  }
  url.hostName = percentDecode(host);
  url.hostHeader = headerHost + (parts.port.empty() ? "" : ":" + parts.port);

  url.target = parts.path.empty() ? "/" : encodeTargetBytes(parts.path, false);
  if (parts.hasQuery) {
    url.target += '?';
    url.target += encodeTargetBytes(parts.query, true);
  }
  return url;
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
    out += "//" + authority->authority;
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
  const auto hostAddress = ipAddressOf(host);
  const auto originalAddress = ipAddressOf(original);
  if (hostAddress || originalAddress) {
    return hostAddress && originalAddress && *hostAddress == *originalAddress &&
           zoneOf(host) == zoneOf(original);
  }
  // Name resolution compares ASCII letters without regard to case and every other
  // byte exactly, so that is what is done here.
  const std::string h = asciiLower(host);
  const std::string o = asciiLower(original);
  if (h == o) return true;
  if (o.empty() || endsInNumber(o)) return false;
  return h.size() > o.size() && h.ends_with(o) && h[h.size() - o.size() - 1] == '.';
}

}  // namespace broker
