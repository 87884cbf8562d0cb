#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "broker/redirect.h"
#include "broker/request_url.h"

namespace {

using broker::parseRequestURL;
using broker::resolveLocation;

TEST(RequestURL, SplitsWhatTheRequestNeeds) {
  struct Case {
    std::string url;
    std::string scheme, hostName, port, hostHeader, target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/acme/present", "http", "127.0.0.1", "8080", "127.0.0.1:8080",
       "/v1/acme/present"},
      {"HTTPS://Broker.Example.NET/v1/dns/provision", "https", "Broker.Example.NET", "",
       "Broker.Example.NET", "/v1/dns/provision"},
      // Plain-text joining puts the endpoint path inside a query.
      {"http://h/p?x=1/v1/acme/present", "http", "h", "", "h", "/p?x=1/v1/acme/present"},
      {"http://h:81?x=1/v1/acme/present", "http", "h", "81", "h:81", "/?x=1/v1/acme/present"},
      {"http://h", "http", "h", "", "h", "/"},
      {"http://h/p?", "http", "h", "", "h", "/p?"},
      {"http://h:/p", "http", "h", "", "h", "/p"},  // an empty port names none
      {"http://[::1]:8443/v1", "http", "::1", "8443", "[::1]:8443", "/v1"},
      {"http://[fe80::1%25eth0]/v1", "http", "fe80::1%eth0", "", "[fe80::1]", "/v1"},
      {"http://h/p#fragment/v1/acme/present", "http", "h", "", "h", "/p"},
      {"http://h/p?q#f?g", "http", "h", "", "h", "/p?q"},
      // Escapes stay as written; bytes that URL syntax does not allow are encoded.
      {"http://h/a%2Fb%41", "http", "h", "", "h", "/a%2Fb%41"},
      {"http://h/a b\"<>\\^`{|}[]/\xc3\xa9", "http", "h", "", "h",
       "/a%20b%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D/%C3%A9"},
      {"http://h/p?q=a b&r=%zz&s=100%&t=/?:@!$'()*+,;=", "http", "h", "", "h",
       "/p?q=a%20b&r=%zz&s=100%&t=/?:@!$'()*+,;="},
      {"http://h/p?\xff<", "http", "h", "", "h", "/p?%FF%3C"},
      {"http://h\xc3\xa9/", "http", "h\xc3\xa9", "", "h\xc3\xa9", "/"},
      {"http://h%C3%A9/", "http", "h\xc3\xa9", "", "h%C3%A9", "/"},
      // Not requestable, but parsable: the transport refuses these.
      {"127.0.0.1/api/v1/acme/present", "", "", "", "", "127.0.0.1/api/v1/acme/present"},
      {"localhost:8080/v1", "localhost", "", "", "", "8080/v1"},
      {"//127.0.0.1:9/x", "", "127.0.0.1", "9", "127.0.0.1:9", "/x"},
      {"http:///v1", "http", "", "", "", "/v1"},
      {"http:opaque", "http", "", "", "", "opaque"},
      {"ftp://h/x", "ftp", "h", "", "h", "/x"},
      // A final dot stays in the host for the lookup and the Host header.
      {"https://broker.test.:8443/v1", "https", "broker.test.", "8443", "broker.test.:8443", "/v1"},
      // A zone of 64 unreserved characters, escaped or not.
      {"http://[fe80::1%25" + std::string(63, 'e') + "%30]/", "http",
       "fe80::1%" + std::string(63, 'e') + "0", "", "[fe80::1]", "/"},
      {"http://[::ffff:127.0.0.1]/", "http", "::ffff:127.0.0.1", "", "[::ffff:127.0.0.1]", "/"},
  };
  for (const auto& c : cases) {
    auto url = parseRequestURL(c.url);
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.error().message();
    EXPECT_EQ(url.value().scheme, c.scheme) << c.url;
    EXPECT_EQ(url.value().hostName, c.hostName) << c.url;
    EXPECT_EQ(url.value().port, c.port) << c.url;
    EXPECT_EQ(url.value().hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(url.value().text, c.url);
    EXPECT_EQ(url.value().target, c.target) << c.url;
  }
}

TEST(RequestURL, ReadsThePortOnce) {
  struct Case {
    std::string url;
    std::string port, hostHeader;
    std::optional<std::uint16_t> portNumber;  // nullopt: beyond the range of ports
  };
  const Case cases[] = {
      {"http://h/x", "", "h", 80},
      {"https://h/x", "", "h", 443},
      {"HTTPS://h", "", "h", 443},
      {"http://h:/x", "", "h", 80},
      {"http://h:0", "0", "h:0", 0},
      {"https://h:80", "80", "h:80", 80},
      {"http://h:65535", "65535", "h:65535", 65535},
      // Leading zeros are digits like any other; the Host header keeps them as written.
      {"http://127.0.0.1:0008080/x", "0008080", "127.0.0.1:0008080", 8080},
      {"http://[::1]:000000000000000000000443", "000000000000000000000443",
       "[::1]:000000000000000000000443", 443},
      {"http://h:65536", "65536", "h:65536", std::nullopt},
      {"http://h:99999", "99999", "h:99999", std::nullopt},
      {"http://h:0065536", "0065536", "h:0065536", std::nullopt},
      {"http://h:18446744073709551617", "18446744073709551617", "h:18446744073709551617",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parseRequestURL(c.url);
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.error().message();
    EXPECT_EQ(url.value().port, c.port) << c.url;
    EXPECT_EQ(url.value().hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(url.value().portNumber, c.portNumber) << c.url;
  }
}

TEST(RequestURL, DecodesUserInformation) {
  struct Case {
    std::string url;
    bool hasUserInfo;
    std::string user, password;
  };
  const Case cases[] = {
      {"http://h/x", false, "", ""},
      {"http://user:pw@h/x", true, "user", "pw"},
      {"http://us%20er:p%40ss%3A@h/x", true, "us er", "p@ss:"},
      {"http://user@h/x", true, "user", ""},
      {"http://@h/x", true, "", ""},
      {"http://a@b:c:d@h/x", true, "a@b", "c:d"},  // the last "@" ends the user information
      {"http://user:pw@h/x?next=http://u:p@o/", true, "user", "pw"},
  };
  for (const auto& c : cases) {
    auto url = parseRequestURL(c.url);
    ASSERT_TRUE(url.ok()) << c.url;
    EXPECT_EQ(url.value().hasUserInfo, c.hasUserInfo) << c.url;
    EXPECT_EQ(url.value().user, c.user) << c.url;
    EXPECT_EQ(url.value().password, c.password) << c.url;
    EXPECT_EQ(url.value().hostName, "h") << c.url;
  }
}

TEST(RequestURL, RefusesOnlyWhatCannotBeRead) {
  struct Case {
    std::string url, message;
  };
  const Case cases[] = {
      {"http://h/a\x01"
       "b",
       R"(parse "http://h/a\x01b": invalid control character in URL)"},
      {"http://h/a\x7f", R"(parse "http://h/a\x7f": invalid control character in URL)"},
      {"http://h/p?q=\t", R"(parse "http://h/p?q=\t": invalid control character in URL)"},
      {"http://h/p#\n", R"(parse "http://h/p#\n": invalid control character in URL)"},
      {std::string("http://h/\0", 10),
       R"(parse "http://h/\x00": invalid control character in URL)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"127.0.0.1:8080/v1",
       R"(parse "127.0.0.1:8080/v1": first path segment in URL cannot contain colon)"},
      {"://h/x", R"(parse "://h/x": missing protocol scheme)"},
      {"http://h/a%zz", R"(parse "http://h/a%zz": invalid URL escape "%zz")"},
      {"http://h/a%4", R"(parse "http://h/a%4": invalid URL escape "%4")"},
      {"http://h/a%", R"(parse "http://h/a%": invalid URL escape "%")"},
      {"http://u%zz@h/", R"(parse "http://u%zz@h/": invalid URL escape "%zz")"},
      // What a cause quotes from the hidden password is hidden as well.
      {"http://u:p%g1@h/", R"(parse "http://u:***@h/": invalid URL escape "***")"},
      {"http://user:pa?ss@127.0.0.1:8080",
       R"(parse "http://user:***@127.0.0.1:8080": invalid port ":***" after host)"},
      {"http://user:pa/ss@127.0.0.1:8080/x",
       R"(parse "http://user:***@127.0.0.1:8080/x": invalid port ":***" after host)"},
      {"http://user:pa#ss@127.0.0.1:8080",
       R"(parse "http://user:***@127.0.0.1:8080": invalid port ":***" after host)"},
      {"http://u:p{w/x@h", R"(parse "http://u:***@h": invalid port ":***" after host)"},
      {"http://h%zz/", R"(parse "http://h%zz/": invalid URL escape "%zz")"},
      {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
      {"http://127.0.0.1:8x0", R"(parse "http://127.0.0.1:8x0": invalid port ":8x0" after host)"},
      {"http://h:-1/", R"(parse "http://h:-1/": invalid port ":-1" after host)"},
      {"http://u:secret@h:x/", R"(parse "http://u:***@h:x/": invalid port ":x" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://h h/", R"(parse "http://h h/": invalid character " " in host name)"},
      {"http://h{x}/", R"(parse "http://h{x}/": invalid character "{" in host name)"},
      {"http://h%zz:abc/", R"(parse "http://h%zz:abc/": invalid port ":abc" after host)"},
      {"http://[fe80::1%25e%zz]/", R"(parse "http://[fe80::1%25e%zz]/": invalid URL escape "%zz")"},
      // Brackets hold an IPv6 address and an optional zone of unreserved characters,
      // nothing else: the lookup, TLS and the key rule would each read it differently.
      {"http://[evil%25%00.broker.test]:1/steal",
       R"(parse "http://[evil%25%00.broker.test]:1/steal": )"
       R"(invalid IPv6 address "[evil%25%00.broker.test]" in host)"},
      {"http://[x%25%0d%0aInjected:%20line]:1",
       R"(parse "http://[x%25%0d%0aInjected:%20line]:1": )"
       R"(invalid IPv6 address "[x%25%0d%0aInjected:%20line]" in host)"},
      {"http://[broker.test]/", R"(parse "http://[broker.test]/": )"
                                R"(invalid IPv6 address "[broker.test]" in host)"},
      {"http://[127.0.0.1]:80/", R"(parse "http://[127.0.0.1]:80/": )"
                                 R"(invalid IPv6 address "[127.0.0.1]" in host)"},
      {"http://[]/", R"(parse "http://[]/": invalid IPv6 address "[]" in host)"},
      {"http://[v1.x]/", R"(parse "http://[v1.x]/": invalid IPv6 address "[v1.x]" in host)"},
      {"http://[::1%25]/", R"(parse "http://[::1%25]/": invalid IPv6 address "[::1%25]" in host)"},
      {"http://[::1%25a%20b]/",
       R"(parse "http://[::1%25a%20b]/": invalid IPv6 address "[::1%25a%20b]" in host)"},
      {"http://[::1%25a%7f]/",
       R"(parse "http://[::1%25a%7f]/": invalid IPv6 address "[::1%25a%7f]" in host)"},
      {"http://[::1%25eth0%25x]/",
       R"(parse "http://[::1%25eth0%25x]/": invalid IPv6 address "[::1%25eth0%25x]" in host)"},
      {"http://[::1%25" + std::string(65, 'e') + "]/",
       R"(parse "http://[::1%25)" + std::string(65, 'e') + R"(]/": invalid IPv6 address "[::1%25)" +
           std::string(65, 'e') + R"(]" in host)"},
      {"http://[::1%C3%A9]/",
       R"(parse "http://[::1%C3%A9]/": invalid IPv6 address "[::1%C3%A9]" in host)"},
  };
  for (const auto& c : cases) {
    auto url = parseRequestURL(c.url);
    ASSERT_FALSE(url.ok()) << c.url;
    EXPECT_EQ(url.error().message(), c.message);
  }
}

TEST(ResolveLocation, FollowsRFC3986AgainstTheCurrentURL) {
  struct Case {
    std::string base, location, want;
  };
  const std::string present = "http://127.0.0.1:8080/v1/acme/present";
  const Case cases[] = {
      {present, "next", "http://127.0.0.1:8080/v1/acme/next"},
      {present, "../up", "http://127.0.0.1:8080/v1/up"},
      {present, "./a/./b/../c", "http://127.0.0.1:8080/v1/acme/a/c"},
      {present, "/abs?x=1", "http://127.0.0.1:8080/abs?x=1"},
      {present, "?q=1", "http://127.0.0.1:8080/v1/acme/present?q=1"},
      {present, "#frag", "http://127.0.0.1:8080/v1/acme/present"},
      {present, "//other:9/x/../y", "http://other:9/y"},
      {present, "https://Other.Example/z?k", "https://Other.Example/z?k"},
      {present, "/a b/\xc3\xa9?q=x y", "http://127.0.0.1:8080/a%20b/%C3%A9?q=x%20y"},
      {present, "./1:2", "http://127.0.0.1:8080/v1/acme/1:2"},
      {present, "http:opaque", "http:opaque"},
      {"http://h/p?x=1", "", "http://h/p?x=1"},
      // A query goes over as written, a stray "%" included, from wherever it comes.
      {present, "/x?p=100%&q=%zz", "http://127.0.0.1:8080/x?p=100%&q=%zz"},
      {"http://h/p?x=100%", "#f", "http://h/p?x=100%"},
      {"http://h/p?x=100%", "q", "http://h/q"},
      // The authority is taken over as written, user information and zone included.
      {"http://u:p@h/a/b", "c", "http://u:p@h/a/c"},
      {"http://[fe80::1%25eth0]:80/a", "/b", "http://[fe80::1%25eth0]:80/b"},
      {"https://h/a", "//u2:p2@o/b", "https://u2:p2@o/b"},
      // Dot segments never climb above the root, and only literal dots make them: an
      // escaped dot goes out as it came.
      {present, "../../../x", "http://127.0.0.1:8080/x"},
      {present, "/../y", "http://127.0.0.1:8080/y"},
      {present, "/%2e%2e/%2E%2E/x", "http://127.0.0.1:8080/%2e%2e/%2E%2E/x"},
      {present, ".%2e/%2E./x", "http://127.0.0.1:8080/v1/acme/.%2e/%2E./x"},
      {present, "//other/../../z/.", "http://other/z/"},
      {present, "http://other/a/./b/../../..", "http://other/"},
      {"http://h", "x", "http://h/x"},
      // A scheme without authority names no host: it stands as written, and its path
      // never turns into an authority.
      {present, "http:/.//evil.example/x", "http:/.//evil.example/x"},
      {present, "g:..///x?%zz#f", "g:..///x?%zz"},
      {"http:/a/b", "/..//evil.example/x", "http:/.//evil.example/x"},
      {"http://h?q", "../x", "http://h/x"},
      // Without a path of its own the reference keeps the base's path as it was sent.
      {"http://h/a/../b", "?q", "http://h/a/../b?q"},
  };
  for (const auto& c : cases) {
    auto base = parseRequestURL(c.base);
    ASSERT_TRUE(base.ok()) << c.base;
    auto resolved = resolveLocation(base.value(), c.location);
    ASSERT_TRUE(resolved.ok()) << c.location << ": " << resolved.error().message();
    EXPECT_EQ(resolved.value(), c.want) << c.base << " + " << c.location;
  }
}

// The normal and abnormal examples of RFC 3986 (5.4.1, 5.4.2, strict parser); a
// fragment is never kept.
TEST(ResolveLocation, MatchesTheRFC3986Examples) {
  const std::pair<std::string, std::string> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {"g?y#s", "http://a/b/c/g?y"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g"},
      {"g#s/../x", "http://a/b/c/g"},
      {"http:g", "http:g"},
  };
  auto base = parseRequestURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  for (const auto& [location, want] : cases) {
    auto resolved = resolveLocation(base.value(), location);
    ASSERT_TRUE(resolved.ok()) << location << ": " << resolved.error().message();
    EXPECT_EQ(resolved.value(), want) << location;
  }
}

TEST(ResolveLocation, NamesAnUnparsableLocationWithItsPasswordHidden) {
  auto base = parseRequestURL("http://h/v1/acme/present");
  ASSERT_TRUE(base.ok());
  struct Case {
    std::string location, message;
  };
  const Case cases[] = {
      {"/a%zz",
       R"(failed to parse Location header "/a%zz": parse "/a%zz": invalid URL escape "%zz")"},
      {"http://u:secret@h:x/", R"(failed to parse Location header "http://u:***@h:x/": )"
                               R"(parse "http://u:***@h:x/": invalid port ":x" after host)"},
      {":x", R"(failed to parse Location header ":x": parse ":x": missing protocol scheme)"},
      {"http://u:pa?ss@h:8080/", R"(failed to parse Location header "http://u:***@h:8080/": )"
                                 R"(parse "http://u:***@h:8080/": invalid port ":***" after host)"},
      {"1h:80/x", R"(failed to parse Location header "1h:80/x": parse "1h:80/x": )"
                  R"(first path segment in URL cannot contain colon)"},
      {"http://[evil%25%00.broker.test]:9/steal",
       R"(failed to parse Location header "http://[evil%25%00.broker.test]:9/steal": )"
       R"(parse "http://[evil%25%00.broker.test]:9/steal": )"
       R"(invalid IPv6 address "[evil%25%00.broker.test]" in host)"},
  };
  for (const auto& c : cases) {
    auto resolved = resolveLocation(base.value(), c.location);
    ASSERT_FALSE(resolved.ok()) << c.location;
    EXPECT_EQ(resolved.error().message(), c.message);
  }
}

TEST(IPLiteral, IsAnAddressWithAZoneThatCanNameAnInterface) {
  struct Case {
    std::string host;
    bool address;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"::1", true},
      {"fe80::1%eth0", true},
      {"fe80::1%" + std::string(64, 'z'), true},
      {"fe80::1%" + std::string(65, 'z'), false},
      {"fe80::1%", false},
      {"fe80::1%a b", false},
      {"fe80::1%eth0%1", false},
      {"127.0.0.1%1", false},  // an IPv4 address has no zone
      {std::string("evil%\0.broker.test", 18), false},
      {"broker.test", false},
      {"127.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(broker::ipLiteral(c.host).has_value(), c.address) << c.host;
}

TEST(WithoutFinalDot, DropsOneDotNeverTheRoot) {
  const std::pair<std::string, std::string> cases[] = {
      {"broker.test.", "broker.test"},
      {"broker.test", "broker.test"},
      {"broker.test..", "broker.test."},
      {".", "."},
      {"", ""},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(broker::withoutFinalDot(host), want) << host;
}

TEST(Referer, IsThePreviousURLWithoutUserInformation) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/acme/present", "http://127.0.0.1:8080/v1/acme/present"},
      {"HTTPS://user:pw@Host.Example:8443/a b?q=1#frag", "https://Host.Example:8443/a%20b?q=1"},
      {"http://h", "http://h/"},
      {"http://h/%2e%2e/%2E%2E/x", "http://h/%2e%2e/%2E%2E/x"},
  };
  for (const auto& c : cases) {
    auto url = parseRequestURL(c.url);
    ASSERT_TRUE(url.ok()) << c.url;
    EXPECT_EQ(broker::refererFor(url.value()), c.want);
  }
}

TEST(SameHostOrSubdomain, DecidesWhereTheKeyMayGo) {
  struct Case {
    std::string host, original;
    bool want;
  };
  const Case cases[] = {
      {"broker.example", "broker.example", true},
      {"API.Broker.Example", "broker.EXAMPLE", true},
      {"a.b.broker.example", "broker.example", true},
      {"evilbroker.example", "broker.example", false},
      {"broker.example", "api.broker.example", false},
      {"broker.example.evil", "broker.example", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"localhost", "127.0.0.1", false},
      {"127.0.0.1", "localhost", false},
      {"1.127.0.0.1", "127.0.0.1", false},
      {"::1", "::1", true},
      {"x", "", false},
      // Only ASCII letters compare without regard to case, as name resolution does:
      // the KELVIN SIGN is no "k", an "E" with acute accent no "e" with one.
      {"\xe2\x84\xaa"
       "estran.example",
       "kestran.example", false},
      {"api.\xe2\x84\xaa"
       "estran.example",
       "kestran.example", false},
      {"kestran.example",
       "\xe2\x84\xaa"
       "estran.example",
       false},
      {"\xc3\x89.example", "\xc3\xa9.example", false},
      {"api.\xc3\xa9.example", "\xc3\xa9.example", true},
      // Addresses compare as addresses, zone included; nothing lies below them.
      {"0:0::1", "::1", true},
      {"FE80::1", "fe80::1", true},
      {"fe80::1%eth0", "fe80::1%eth0", true},
      {"fe80::1%eth1", "fe80::1%eth0", false},
      {"fe80::1", "fe80::1%eth0", false},
      {"::ffff:127.0.0.1", "127.0.0.1", false},
      // A name whose last label is all digits is no domain: nothing lies below it.
      {"x.1.2.3", "1.2.3", false},
      // A final dot only marks a name as absolute.
      {"broker.test.", "broker.test", true},
      {"BROKER.test", "broker.test.", true},
      {"a.broker.test.", "broker.test", true},
      {"a.broker.test", "broker.test.", true},
      {"broker.test..", "broker.test", false},
      {"evilbroker.test.", "broker.test", false},
      // An address is never a name: not below one, and nothing is below it.
      {"fe80::1%eth0.broker.test", "broker.test", false},
      {"fe80::1%eth0.broker.test", "fe80::1%eth0.broker.test", true},
      {"fe80::1%eth0.broker.test", "fe80::1%eth1.broker.test", false},
      {"::1.", "::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(broker::isSameHostOrSubdomain(c.host, c.original), c.want)
        << c.host << " vs " << c.original;
  }
}

TEST(RedactCause, HidesThePortThatStartsAMistypedPassword) {
  struct Case {
    const char* url;
    const char* message;
    const char* want;
  };
  const Case cases[] = {
      // "1234" is the start of the password "1234#secret", read as a port.
      {"http://localhost:1234#secret@127.0.0.1:1", "dial tcp 127.0.0.1:1234: connect: refused",
       "dial tcp 127.0.0.1:***: connect: refused"},
      {"http://localhost:1234/secret@127.0.0.1:1/v1", "dial tcp [::1]:1234: connect: refused",
       "dial tcp [::1]:***: connect: refused"},
      {"http://user:99999?secret@h", "dial tcp: address 99999: invalid port",
       "dial tcp: address ***: invalid port"},
      // Only where a port is named, and only the whole number.
      {"http://localhost:1#s@h", "dial tcp 127.0.0.1:1: connect: refused",
       "dial tcp 127.0.0.1:***: connect: refused"},
      {"http://localhost:12#s@h", "dial tcp 127.0.0.1:123: x", "dial tcp 127.0.0.1:123: x"},
      // Any other URL's cause is left as it is.
      {"http://localhost:1234/v1", "dial tcp 127.0.0.1:1234: connect: refused",
       "dial tcp 127.0.0.1:1234: connect: refused"},
      {"http://u:p@localhost:1234/a@b", "dial tcp 127.0.0.1:1234: x", "dial tcp 127.0.0.1:1234: x"},
      {"http://localhost#s@h", "dial tcp 127.0.0.1:80: x", "dial tcp 127.0.0.1:80: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(broker::redactCause(c.url, c.message), c.want) << c.url;
  }
}

TEST(RedactURL, HidesOnlyThePassword) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"http://user:secret@h/p", "http://user:***@h/p"},
      {"http://user@h/p", "http://user@h/p"},
      {"http://h/p?u=a@c", "http://h/p?u=a@c"},
      {"http://a:b@c@h/p", "http://a:***@h/p"},
      {"//user:secret@h/p", "//user:***@h/p"},
      {"/relative", "/relative"},
      // A URL that parses and has user information changes in its password alone; one
      // without any authority is left as it is.
      {"/p?next=http://u:p@h/", "/p?next=http://u:p@h/"},
      {"http://u:p@h/x?next=http://v:q@o/", "http://u:***@h/x?next=http://v:q@o/"},
      {"http://u:@h/", "http://u:***@h/"},
      // One that does not parse is hidden from the first ":" after "//" to the last "@".
      {"http://user:pa?ss@127.0.0.1:8080", "http://user:***@127.0.0.1:8080"},
      {"http://user:pa/ss@127.0.0.1:8080/v1", "http://user:***@127.0.0.1:8080/v1"},
      {"http://user:pa#ss@127.0.0.1:8080", "http://user:***@127.0.0.1:8080"},
      {"http://u:p%zz@h/a@b%zz", "http://u:***@b%zz"},
      {"http://h:x/a@b", "http://h:***@b"},
      {"http://h/%zz@x", "http://h/%zz@x"},
      {"http://u:p%zz", "http://u:p%zz"},
      // A password typed with an unescaped "#", "?" or "/" parses as a port or path of
      // the host "user": an "@" after the authority is hidden back to the first ":".
      {"http://user:1234#secret@127.0.0.1:1", "http://user:***@127.0.0.1:1"},
      {"http://user:1234?secret@127.0.0.1:1/v1", "http://user:***@127.0.0.1:1/v1"},
      {"http://user:1234/secret@127.0.0.1:1/v1", "http://user:***@127.0.0.1:1/v1"},
      {"http://user:1234/a#b@c@h", "http://user:***@h"},
      // Over-hiding such a URL does no harm.
      {"https://h:8443/t@x", "https://h:***@x"},
      {"http://h/p?u=a:b@c", "http://h/p?u=a:***@c"},
      {"//h:1/x@y", "//h:***@y"},
  };
  for (const auto& c : cases) EXPECT_EQ(broker::redactURL(c.url), c.want) << c.url;
}

}  // namespace
