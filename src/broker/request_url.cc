#include "broker/request_url.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <functional>
#include <optional>

#include "broker/http_wire.h"
#include "platform/platform.h"
#include "text/quote.h"
#include "text/unicode.h"

namespace broker {

namespace {

// Bytes [begin, end) of a text.
struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The bytes to hide in `text` when it does not parse as a URL: from the first ":"
// after "//" to the last "@"; nullopt when no such ":" comes before an "@".
std::optional<ByteRange> unparsablePasswordRange(std::string_view text) {
  const std::size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::nullopt;
  const std::size_t colon = text.find(':', slashes + 2);
  const std::size_t at = text.rfind('@');
  if (colon == std::string_view::npos || at == std::string_view::npos || at < colon) {
    return std::nullopt;
  }
  return ByteRange{colon + 1, at};
}

// `text` with the bytes of `hidden` replaced by one "***" (inserted even when the
// range is empty, as for "u:@h"); `text` unchanged without a range.
std::string hideRange(std::string_view text, std::optional<ByteRange> hidden) {
  if (!hidden) return std::string(text);
  std::string out(text.substr(0, hidden->begin));
  out += "***";
  out += text.substr(hidden->end);
  return out;
}

// `piece`, which starts at byte `offset` of a text, with the bytes it shares with
// `hidden` replaced by one "***": what a message quotes from a hidden password stays
// hidden.
std::string hidePiece(std::string_view piece, std::size_t offset, std::optional<ByteRange> hidden) {
  if (!hidden) return std::string(piece);
  const std::size_t end = offset + piece.size();
  const std::size_t from = std::clamp(hidden->begin, offset, end);
  const std::size_t to = std::clamp(hidden->end, offset, end);
  if (from >= to) return std::string(piece);
  return hideRange(piece, ByteRange{from - offset, to - offset});
}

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

bool isUnreserved(char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// A zone (an interface name or number) holds no more than this many bytes.
constexpr std::size_t kMaxZoneBytes = 64;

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

// True for the zone of an IPv6 address once decoded: 1 to 64 unreserved characters.
// Nothing else can name an interface, so nothing else may ride along in brackets to
// the name service or into a message.
bool isZone(std::string_view zone) {
  return !zone.empty() && zone.size() <= kMaxZoneBytes &&
         std::all_of(zone.begin(), zone.end(), isUnreserved);
}

// "[" IPv6 address ["%25" zone] "]", as written: anything else in brackets (a name, an
// IPv4 address, an empty or odd zone) cannot be requested, since the brackets would
// make a name of it that the key rule, the lookup and TLS each read differently.
std::optional<Cause> checkBracketedHost(std::string_view bracketed) {
  const std::string_view inside = bracketed.substr(1, bracketed.size() - 2);
  const std::size_t zoneAt = inside.find("%25");
  const std::string_view address = inside.substr(0, zoneAt);
  boost::system::error_code notAnAddress;
  bool valid = address.find('%') == std::string_view::npos;
  if (valid) (void)boost::asio::ip::make_address_v6(std::string(address), notAnAddress);
  valid = valid && !notAnAddress;
  if (valid && zoneAt != std::string_view::npos) {
    valid = isZone(percentDecode(inside.substr(zoneAt + 3)));
  }
  if (valid) return std::nullopt;
  return Cause{"invalid IPv6 address ", bracketed, " in host"};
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
  if (ipLiteral) {
    if (auto cause = checkBracketedHost(host)) return cause;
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
  if (std::any_of(text.begin(), text.end(), isControlByte)) {
    return base::Error(parseError(text, plainCause("invalid control character in URL")));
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
  url.scheme = text::asciiLower(parts.scheme);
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

std::optional<boost::asio::ip::address> ipLiteral(std::string_view hostName) {
  boost::system::error_code notAnAddress;
  const std::size_t percent = hostName.find('%');
  if (percent == std::string_view::npos) {
    // IPv4 as every platform writes it: Windows' own parser would take "127.1" too.
    if (hostName.find(':') == std::string_view::npos && !platform::isDottedDecimalIPv4(hostName)) {
      return std::nullopt;
    }
    auto address = boost::asio::ip::make_address(std::string(hostName), notAnAddress);
    if (notAnAddress) return std::nullopt;
    return address;
  }
  // Only an IPv6 address has a zone, and only one that can name an interface.
  if (!isZone(hostName.substr(percent + 1))) return std::nullopt;
  auto address =
      boost::asio::ip::make_address_v6(std::string(hostName.substr(0, percent)), notAnAddress);
  if (notAnAddress) return std::nullopt;
  return boost::asio::ip::address(address);
}

std::string_view withoutFinalDot(std::string_view hostName) {
  if (hostName.size() > 1 && hostName.ends_with('.')) hostName.remove_suffix(1);
  return hostName;
}

namespace {

// Where the authority of a parsed `url` begins: after "scheme://", or after "//" at the
// start of a reference (a Location header may name another host that way).
std::size_t authorityBegin(const URLReference& ref) {
  return ref.scheme.empty() ? 2 : ref.scheme.size() + 3;
}

// "http://user:12#34@host" reads as host "user" and port "12": a password typed with
// an unescaped "#", "?" or "/" ends the authority early. An "@" after the authority of
// a URL without user information may close such a password.
bool mayHoldMistypedPassword(std::string_view url, const URLReference& ref) {
  if (!ref.hasAuthority || ref.hasUserInfo) return false;
  const std::size_t authorityEnd = authorityBegin(ref) + ref.authority.size();
  return url.find('@', authorityEnd) != std::string_view::npos;
}

}  // namespace

std::string redactURL(std::string_view url) {
  auto parsed = parseReference(url);
  if (!parsed) return hideRange(url, unparsablePasswordRange(url));

  // A URL that parses changes in the password of its user information alone, unless
  // it may hold a mistyped one: that is hidden as in a text that does not parse.
  const URLReference& ref = parsed.value();
  if (mayHoldMistypedPassword(url, ref)) return hideRange(url, unparsablePasswordRange(url));
  if (!ref.hasAuthority || !ref.hasUserInfo) return std::string(url);
  const std::string_view authority = ref.authority;
  const std::size_t at = authority.rfind('@');
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return hideRange(url, ByteRange{authorityBegin(ref) + colon + 1, authorityBegin(ref) + at});
}

std::string redactCause(std::string_view url, std::string_view message) {
  auto parsed = parseReference(url);
  if (!parsed || parsed.value().port.empty() || !mayHoldMistypedPassword(url, parsed.value())) {
    return std::string(message);
  }
  // The port is then the start of the password: hide it where a cause names a port,
  // after ":" ("dial tcp 127.0.0.1:1234: ...") or "address " ("address 99999: ...").
  const std::string_view port = parsed.value().port;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = message.find(port); at != std::string_view::npos;
       at = message.find(port, at + 1)) {
    const std::size_t end = at + port.size();
    const bool named =
        (at >= 1 && message[at - 1] == ':') || (at >= 8 && message.substr(at - 8, 8) == "address ");
    if (!named || (end < message.size() && isDigit(message[end])) || at < from) continue;
    out.append(message.substr(from, at - from));
    out += "***";
    from = end;
  }
  out.append(message.substr(from));
  return out;
}

}  // namespace broker
