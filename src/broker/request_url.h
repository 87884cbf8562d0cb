// Reading the broker URL and redirect targets into what a request needs.
//
// The grammar is lenient on purpose: only what cannot be read as a URL at all is
// refused, with a cause in the message form `parse "URL": cause` (URL in %q form,
// its password hidden as redactURL describes for a text that does not parse, and so
// is any part of the password that the cause quotes):
//   - a control byte (below 0x20, or 0x7f) anywhere: "invalid control character in URL";
//   - an empty scheme before ":": "missing protocol scheme";
//   - a bad percent escape in user info, host or path: `invalid URL escape "%zz"`;
//   - a port that is not all digits: `invalid port ":abc" after host` (leading zeros
//     are digits; a number beyond 65535 parses, and fails the connection);
//   - a character a host name cannot hold: `invalid character " " in host name`;
//   - an IPv6 literal without its closing bracket: "missing ']' in host";
//   - brackets around anything but an IPv6 address, optionally followed by "%25" and a
//     zone of 1 to 64 of A-Z a-z 0-9 - . _ ~ once decoded (a name, an IPv4 address, an
//     empty zone, a zone with any other byte): `invalid IPv6 address "[...]" in host`;
//   - no scheme and a ":" in the first path segment ("127.0.0.1:8080/x"):
//     "first path segment in URL cannot contain colon".
// Everything else parses: a missing or unsupported scheme, or a missing host, is left
// for the transport to refuse. The query is never checked (a stray "%" is sent as
// written); bytes that URL syntax does not allow in the path or query (space, '"',
// '<', non-ASCII, ...) are percent-encoded in the request target. A fragment is
// dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"

namespace broker {

// A URL or relative reference split into its parts, as written.
struct URLReference {
  std::string scheme;  // as written; empty for a relative reference
  bool hasAuthority = false;
  std::string authority;  // as written, user info included
  bool hasUserInfo = false;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  std::string host;      // as written: "example.com", "[::1]"; may be empty
  std::string port;      // the digits after ":" as written, empty when none
  std::string path;      // as written (its escapes are valid)
  // The value of `port`; none when it is empty or beyond 65535.
  std::optional<std::uint16_t> portNumber;
  bool hasQuery = false;
  std::string query;  // as written, unchecked
};

// Splits `text` into its parts, or fails with `parse "TEXT": cause`.
base::Result<URLReference> parseReference(std::string_view text);

// An absolute URL, ready to be requested. Whether its scheme is supported and
// whether it names a host is for the caller to check.
struct RequestURL {
  std::string text;    // as written or as resolved: what messages show (redacted)
  std::string scheme;  // lower-case
  bool hasUserInfo = false;
  std::string user;        // percent-decoded
  std::string password;    // percent-decoded
  std::string hostName;    // percent-decoded, without brackets: for DNS, TLS and matching
  std::string port;        // digits as written, empty when the URL names none
  std::string hostHeader;  // the Host header: host as written, with ":port" when named
  std::string target;      // the request target: encoded path (at least "/") and query
  // The port to connect to: the one named, or 443 for "https" and 80 otherwise; none
  // when the named one is beyond 65535 (which fails the connection, not the parse).
  std::optional<std::uint16_t> portNumber;
  URLReference parts;
};

// Parses an absolute URL (see the header comment for what fails).
base::Result<RequestURL> parseRequestURL(std::string_view text);

// The address a decoded host name is, when it is an IP literal (its zone aside): the
// one test of whether a host is an address. Only an IPv6 address has a zone, and only
// one of 1 to 64 unreserved characters; "1.2.3.4%x" or "fe80::1%a b" is no address.
std::optional<boost::asio::ip::address> ipLiteral(std::string_view hostName);

// The host name as TLS and certificates name it, and as the key rule compares it:
// without the one final dot that marks a name as absolute ("broker.test." is
// broker.test); "." itself stays as it is.
std::string_view withoutFinalDot(std::string_view hostName);

// `url` with the password of its user information replaced by "***". A password
// holding "?", "/" or "#" ends the authority early, so in a text that does not parse,
// and in a URL without user information that has an "@" after its authority (in its
// path, query or fragment: "http://user:12#34@host"), everything from the first ":"
// after the first "//" to the last "@" of the whole text is hidden: that may hide more
// than the password, never less. Any other URL that parses changes in its password
// alone.
std::string redactURL(std::string_view url);

// `message`, a cause of a failed request to `url`, with the port hidden as "***" where
// it names it when `url` may hold a mistyped password (see redactURL): that port is
// the start of the password. Any other message is returned unchanged.
std::string redactCause(std::string_view url, std::string_view message);

// `s` with every byte that URL syntax does not allow in a path (or, with
// `inQuery`, in a query) percent-encoded; "%" is left alone.
std::string encodeTargetBytes(std::string_view s, bool inQuery);

}  // namespace broker
