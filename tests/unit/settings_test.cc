/*
 * Checks how environment text becomes a typed configuration, and which error is reported when it
 * cannot. Most tests put a small map behind a lookup function, hand that to the settings readers
 * and compare the parsed values or the exact error message. White space around a setting is
 * dropped, and numbers or words that do not parse fall back to a default instead of failing.
 * Errors have a fixed order that several tests pin: the broker URL, then the API key, then the
 * nameserver list. The key file tests go through a shared fixture and use real files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "key_file_fixture.h"
#include "settings/config.h"

namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The returned lookup refers to the map without copying it, so the map must outlive each call made
// through it. Names not in the map read as empty, the same as a variable set to nothing.
settings::EnvLookup lookupIn(const Env& env) {
  return [&env](std::string_view name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

// Accepts one optional sign and decimal digits, leading zeros included, with white space allowed
// at the ends. Any other text gives the fallback 7, a number no valid input in the table spells.
TEST(EnvIntOr, Grammar) {
  struct Case {
    std::string value;
    std::int64_t want;
  };
  // Both ends of the 64-bit range parse exactly, and one step beyond either end gives the fallback
  // instead of a clamped value. Unicode spaces are trimmed like ASCII ones, but digits must be
  // ASCII.
  const Case cases[] = {
      {"", 7},
      {"45", 45},
      {" 45\t", 45},
      {"+45", 45},
      {"0045", 45},
      {"-3", -3},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 7},
      {"-9223372036854775809", 7},
      {"4 5", 7},
      {"4.5", 7},
      {"4e1", 7},
      {"45s", 7},
      {"4_5", 7},
      {"0x10", 7},
      {"+", 7},
      {"-", 7},
      {"+-4", 7},
      {"\u0664\u0665", 7},  // Arabic-Indic digits
      {"\u00a045\u3000", 45},
  };
  for (const auto& c : cases) {
    const Env env{{"N", c.value}};
    EXPECT_EQ(settings::envIntOr(lookupIn(env), "N", 7), c.want) << '"' << c.value << '"';
  }
}

TEST(EnvBoolOr, WordTable) {
  // The number is the expected result: 1 for true, 0 for false, -1 for a word that is not
  // recognised and so yields the fallback.
  const std::pair<std::string, int> cases[] = {
      {"1", 1}, {"true", 1},     {"TRUE", 1},  {"Yes", 1}, {" y ", 1},  {"On", 1},
      {"0", 0}, {"false", 0},    {"FALSE", 0}, {"no", 0},  {"N", 0},    {"Off", 0},
      {"", -1}, {"enabled", -1}, {"t", -1},    {"2", -1},  {"o n", -1},
  };
  for (const auto& [value, want] : cases) {
    const Env env{{"B", value}};
    // Running both fallbacks shows that a recognised word beats the opposite default and that an
    // unrecognised one returns whichever default was given.
    for (const bool fallback : {false, true}) {
      const bool expected = want < 0 ? fallback : want == 1;
      EXPECT_EQ(settings::envBoolOr(lookupIn(env), "B", fallback), expected) << value;
    }
  }
}

// The key is the only variable set here, so each other field shows its default. The key itself
// loses the spaces and the newline around it.
TEST(LoadConfig, DefaultsAndNormalisation) {
  const Env env{{"DNS_KESTRAN_API_KEY", "  secret \n"}};
  const auto cfg = settings::loadConfig(lookupIn(env));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg.value().BrokerURL, settings::defaultBrokerURL());
  EXPECT_EQ(cfg.value().APIKey, "secret");
  EXPECT_EQ(cfg.value().Timeout, std::chrono::seconds(30));
  EXPECT_FALSE(cfg.value().InsecureSkipVerify);
  EXPECT_EQ(cfg.value().LogPath, "dns-challenge.log");
  EXPECT_FALSE(cfg.value().LogFullValue);
}

// Each case sets one variable beside a valid key, so the field it checks depends on that variable
// alone.
TEST(LoadConfig, FieldRules) {
  struct Case {
    std::string var, value;
    std::function<void(const settings::Config&)> check;
  };
  using namespace std::chrono_literals;
  const Case cases[] = {
      {"DNS_KESTRAN_TIMEOUT_SECONDS", " +045 ", [](auto& c) { EXPECT_EQ(c.Timeout, 45s); }},
      {"DNS_KESTRAN_TIMEOUT_SECONDS", "0", [](auto& c) { EXPECT_EQ(c.Timeout, 30s); }},
      {"DNS_KESTRAN_TIMEOUT_SECONDS", "-5", [](auto& c) { EXPECT_EQ(c.Timeout, 30s); }},
      {"DNS_KESTRAN_TIMEOUT_SECONDS", "1.5", [](auto& c) { EXPECT_EQ(c.Timeout, 30s); }},
      {"DNS_KESTRAN_TIMEOUT_SECONDS", "9223372036854775807",
       [](auto& c) { EXPECT_EQ(c.Timeout.count(), INT64_MAX); }},  // saturates, stays positive
      {"DNS_KESTRAN_TIMEOUT_SECONDS", "9223372037",
       [](auto& c) { EXPECT_EQ(c.Timeout.count(), INT64_MAX); }},
      {"DNS_KESTRAN_URL", " https://b.test/api/// ",
       [](auto& c) { EXPECT_EQ(c.BrokerURL, "https://b.test/api"); }},
      {"DNS_KESTRAN_URL", "http://b.test ///",
       [](auto& c) { EXPECT_EQ(c.BrokerURL, "http://b.test "); }},
      {"DNS_KESTRAN_URL", "   ",
       [](auto& c) { EXPECT_EQ(c.BrokerURL, settings::defaultBrokerURL()); }},
      {"DNS_KESTRAN_INSECURE_SKIP_VERIFY", " On ",
       [](auto& c) { EXPECT_TRUE(c.InsecureSkipVerify); }},
      {"DNS_KESTRAN_LOG_PATH", " /var/log/x.log\t",
       [](auto& c) { EXPECT_EQ(c.LogPath, "/var/log/x.log"); }},
      {"DNS_KESTRAN_LOG_PATH", " \t", [](auto& c) { EXPECT_EQ(c.LogPath, "dns-challenge.log"); }},
      {"DNS_KESTRAN_LOG_FULL_VALUE", "yes", [](auto& c) { EXPECT_TRUE(c.LogFullValue); }},
  };
  for (const auto& c : cases) {
    const Env env{{"DNS_KESTRAN_API_KEY", "k"}, {c.var, c.value}};
    const auto cfg = settings::loadConfig(lookupIn(env));
    // Stops the test on a failed load, because the check below reads the value.
    ASSERT_TRUE(cfg.ok()) << c.var << "=" << c.value;
    SCOPED_TRACE(c.var + "=" + c.value);
    c.check(cfg.value());
  }
}

TEST(LoadConfig, Errors) {
  struct Case {
    Env env;
    std::string want;
  };
  // An unset or blank URL falls back to the default, so the first two cases get as far as the key.
  // A URL made only of slashes is not blank and ends up empty, which is an error. The ideographic
  // space counts as white space, so that key is blank.
  const Case cases[] = {
      {{}, "missing DNS_KESTRAN_API_KEY"},
      {{{"DNS_KESTRAN_API_KEY", " \u3000 "}}, "missing DNS_KESTRAN_API_KEY"},
      {{{"DNS_KESTRAN_URL", " /// "}, {"DNS_KESTRAN_API_KEY", "k"}}, "missing DNS_KESTRAN_URL"},
      {{{"DNS_KESTRAN_URL", "/"}}, "missing DNS_KESTRAN_URL"},  // URL wins over the key
  };
  for (const auto& c : cases) {
    const auto cfg = settings::loadConfig(lookupIn(c.env));
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), c.want);
  }
}

// The lookup records each name and answers with an empty string. The load fails for want of a key,
// yet the variables after the key are still read, so reading is not cut short by that error. A
// variable added to the loader must also be added to this list, at its place in the order.
TEST(LoadConfig, ReadsEachVariableOnceInOrder) {
  std::vector<std::string> reads;
  const auto cfg = settings::loadConfig([&reads](std::string_view name) {
    reads.emplace_back(name);
    return std::string();
  });
  EXPECT_FALSE(cfg.ok());
  const std::vector<std::string> want = {"DNS_KESTRAN_TIMEOUT_SECONDS",
                                         "DNS_KESTRAN_URL",
                                         "DNS_KESTRAN_API_KEY",
                                         "DNS_KESTRAN_API_KEY_FILE",
                                         "DNS_KESTRAN_INSECURE_SKIP_VERIFY",
                                         "DNS_KESTRAN_LOG_PATH",
                                         "DNS_KESTRAN_LOG_FULL_VALUE",
                                         "SSL_CERT_FILE",
                                         "SSL_CERT_DIR",
                                         "DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS",
                                         "DNS_KESTRAN_PROPAGATION_NAMESERVERS"};
  EXPECT_EQ(reads, want);
}

// The timeout switches the feature on: only a positive number of seconds makes the nameserver list
// count. Otherwise the result is 0 seconds and no servers, whatever the list says.
TEST(LoadConfig, PropagationSettings) {
  const std::string invalid = "DNS_KESTRAN_PROPAGATION_NAMESERVERS: invalid entry ";
  struct Case {
    std::string name;
    std::string timeout;
    std::string servers;
    // This and wantServers are compared only when wantError is empty.
    std::int64_t wantSeconds;
    std::vector<std::string> wantServers;  // address/port
    std::string wantError;
  };
  const Case cases[] = {
      {"unset", "", "", 0, {}, ""},
      {"on", " 30 ", "", 30, {}, ""},
      {"zero is off", "0", "", 0, {}, ""},
      {"negative is off", "-5", "", 0, {}, ""},
      {"unparsable is off", "30s", "", 0, {}, ""},
      // Off: the list is not even looked at.
      {"off ignores a broken list", "", "ns1.example.net", 0, {}, ""},
      {"zero ignores a broken list", "0", ",,", 0, {}, ""},
      {"addresses and ports",
       "5",
       " 192.0.2.1 ,[2001:db8::1]:5353, 127.0.0.1:053,	::1 ,[::1]",
       5,
       {"192.0.2.1/53", "2001:db8::1/5353", "127.0.0.1/53", "::1/53", "::1/53"},
       ""},
      {"blank list", "5", " 	 ", 5, {}, ""},
      {"empty entry", "5", "192.0.2.1,,192.0.2.2", 0, {}, invalid + "\"\""},
      {"trailing comma", "5", "192.0.2.1,", 0, {}, invalid + "\"\""},
      {"a name", "5", "192.0.2.1, ns1.example.net", 0, {}, invalid + "\"ns1.example.net\""},
      {"a zone", "5", "example.org.", 0, {}, invalid + "\"example.org.\""},
      {"port 0", "5", "192.0.2.1:0", 0, {}, invalid + "\"192.0.2.1:0\""},
      {"port too big", "5", "192.0.2.1:65536", 0, {}, invalid + "\"192.0.2.1:65536\""},
      {"empty port", "5", "192.0.2.1:", 0, {}, invalid + "\"192.0.2.1:\""},
      {"signed port", "5", "192.0.2.1:+53", 0, {}, invalid + "\"192.0.2.1:+53\""},
      {"short IPv4", "5", "10.1", 0, {}, invalid + "\"10.1\""},
      {"unclosed bracket", "5", "[::1:53", 0, {}, invalid + "\"[::1:53\""},
      {"IPv4 in brackets", "5", "[127.0.0.1]:53", 0, {}, invalid + "\"[127.0.0.1]:53\""},
      {"zone suffix", "5", "fe80::1%eth0", 0, {}, invalid + "\"fe80::1%eth0\""},
      {"junk after bracket", "5", "[::1]53", 0, {}, invalid + "\"[::1]53\""},
      // Addresses no DNS server can have: each would only ever fail its send.
      {"IPv6 link-local without zone",
       "5",
       "127.0.0.1:5353,[fe80::53]",
       0,
       {},
       invalid + "\"[fe80::53]\""},
      {"IPv6 link-local, bare", "5", "fe80::1", 0, {}, invalid + "\"fe80::1\""},
      {"IPv6 link-local, upper end of fe80::/10", "5", "febf::1", 0, {}, invalid + "\"febf::1\""},
      {"broadcast", "5", "127.0.0.1, 255.255.255.255", 0, {}, invalid + "\"255.255.255.255\""},
      {"IPv6 multicast", "5", "[ff02::1]:53", 0, {}, invalid + "\"[ff02::1]:53\""},
      {"IPv4 multicast", "5", "224.0.0.251:5353", 0, {}, invalid + "\"224.0.0.251:5353\""},
      {"IPv4 multicast, top of 224.0.0.0/4",
       "5",
       "239.255.255.255",
       0,
       {},
       invalid + "\"239.255.255.255\""},
      {"IPv4 unspecified", "5", "0.0.0.0:53", 0, {}, invalid + "\"0.0.0.0:53\""},
      {"IPv6 unspecified", "5", "::", 0, {}, invalid + "\"::\""},
      {"IPv4-mapped broadcast",
       "5",
       "[::ffff:255.255.255.255]",
       0,
       {},
       invalid + "\"[::ffff:255.255.255.255]\""},
      {"next to the refused ranges",
       "5",
       "223.255.255.255,240.0.0.1,0.0.0.1,255.255.255.254,[fec0::1],[fe7f::1],[::ffff:192.0.2.1]",
       5,
       {"223.255.255.255/53", "240.0.0.1/53", "0.0.0.1/53", "255.255.255.254/53", "fec0::1/53",
        "fe7f::1/53", "::ffff:192.0.2.1/53"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are present in each case; "unset" is expressed by empty text, which the
    // lookup cannot tell from absence.
    const Env env{{"DNS_KESTRAN_API_KEY", "k"},
                  {"DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS", c.timeout},
                  {"DNS_KESTRAN_PROPAGATION_NAMESERVERS", c.servers}};
    const auto cfg = settings::loadConfig(lookupIn(env));
    if (!c.wantError.empty()) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().message(), c.wantError);
      // A failed load has no value to compare, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg.value().PropagationTimeoutSeconds, c.wantSeconds);
    std::vector<std::string> got;
    for (const auto& server : cfg.value().PropagationNameservers) {
      // A slash separates the port because IPv6 addresses contain colons themselves: "::1/53" can
      // be read in only one way.
      got.push_back(server.Address + "/" + std::to_string(server.Port));
    }
    EXPECT_EQ(got, c.wantServers);
  }
}

// With both a bad list and no key, the key is reported. Only once the key is added does the list
// error come through.
TEST(LoadConfig, PropagationListErrorComesAfterTheOthers) {
  const Env broken{{"DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS", "5"},
                   {"DNS_KESTRAN_PROPAGATION_NAMESERVERS", "nope"}};
  auto cfg = settings::loadConfig(lookupIn(broken));
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "missing DNS_KESTRAN_API_KEY");

  Env keyed = broken;
  keyed["DNS_KESTRAN_API_KEY"] = "k";
  // The first entry is valid, so the error must name the second. That one loses its ideographic
  // space and trailing blank before it is quoted.
  keyed["DNS_KESTRAN_PROPAGATION_NAMESERVERS"] = "192.0.2.1:53, \u3000ns\"1\" ";
  cfg = settings::loadConfig(lookupIn(keyed));
  ASSERT_FALSE(cfg.ok());
  // The entry is trimmed and quoted with its quotes escaped.
  EXPECT_EQ(cfg.error().message(),
            "DNS_KESTRAN_PROPAGATION_NAMESERVERS: invalid entry \"ns\\\"1\\\"\"");
  // The entry keeps its written form for the log.
  keyed["DNS_KESTRAN_PROPAGATION_NAMESERVERS"] = " [::1]:5353 ";
  cfg = settings::loadConfig(lookupIn(keyed));
  ASSERT_TRUE(cfg.ok());
  // Address holds the parsed form without brackets, while Entry keeps brackets and port. The at()
  // call throws on an empty list instead of reading past its end.
  EXPECT_EQ(cfg.value().PropagationNameservers.at(0).Entry, "[::1]:5353");
}

using APIKeyFile = KeyFileTest;

// Covers the choice between the key variable and the key file, and the limits on what the file may
// hold. The files are created first because the table below needs their paths.
TEST_F(APIKeyFile, Rules) {
  const std::string key = write("key", "file-key-0a1b");
  // Only the ends are trimmed: a control character inside stays, for the broker
  // exchange to refuse.
  const std::string padded = write("padded", " \t\r\n\u3000file\x01 key\u00a0\n\u2028");
  // An empty or blank file can be read without error, so it is reported as a missing key and not
  // as a read failure.
  const std::string empty = write("empty", "");
  const std::string blank = write("blank", " \n\t\u3000\r\n");
  // The limit is inclusive: a file of exactly kMaxAPIKeyFileBytes loads, and one byte more is
  // refused.
  const std::string exact = write("exact", std::string(settings::kMaxAPIKeyFileBytes, 'k'));
  const std::string tooLarge =
      write("too-large", std::string(settings::kMaxAPIKeyFileBytes + 1, 'k'));
  const std::string missing = path("missing");
  const std::string directory = path("directory");
  // A directory exists at its path, so it tests the regular-file check and not the missing-file
  // one.
  std::filesystem::create_directory(directory);

  // The message gives the variable and the cause but leaves out the path, because the variable may
  // hold the key itself by mistake.
  const std::string read = "read DNS_KESTRAN_API_KEY_FILE: ";
  const std::string both = "both DNS_KESTRAN_API_KEY and DNS_KESTRAN_API_KEY_FILE are set";
  struct Case {
    std::string name;
    Env env;
    std::string wantKey;    // when the load succeeds
    std::string wantError;  // else
  };
  // Both variables are trimmed before they are compared, so a blank one does not count as set and
  // the other is used. The literal 65536 also pins the value of the size constant. In the last
  // case the key and file variables conflict as well, but the empty URL is reported first.
  const Case cases[] = {
      {"file only", {{"DNS_KESTRAN_API_KEY_FILE", key}}, "file-key-0a1b", ""},
      {"blank key counts as unset",
       {{"DNS_KESTRAN_API_KEY", " \t "}, {"DNS_KESTRAN_API_KEY_FILE", key}},
       "file-key-0a1b",
       ""},
      {"file variable trimmed like every setting",
       {{"DNS_KESTRAN_API_KEY_FILE", "\u3000 " + key + " \n"}},
       "file-key-0a1b",
       ""},
      {"white space around the key", {{"DNS_KESTRAN_API_KEY_FILE", padded}}, "file\x01 key", ""},
      {"exactly the limit", {{"DNS_KESTRAN_API_KEY_FILE", exact}}, std::string(65536, 'k'), ""},
      {"blank file variable is unset",
       {{"DNS_KESTRAN_API_KEY", "env-key"}, {"DNS_KESTRAN_API_KEY_FILE", " \t"}},
       "env-key",
       ""},
      {"both set",
       {{"DNS_KESTRAN_API_KEY", "env-key"}, {"DNS_KESTRAN_API_KEY_FILE", key}},
       "",
       both},
      // Decided before the file is looked at.
      {"both set, file missing",
       {{"DNS_KESTRAN_API_KEY", "env-key"}, {"DNS_KESTRAN_API_KEY_FILE", missing}},
       "",
       both},
      {"missing file",
       {{"DNS_KESTRAN_API_KEY_FILE", missing}},
       "",
       read + "no such file or directory"},
      {"directory", {{"DNS_KESTRAN_API_KEY_FILE", directory}}, "", read + "not a regular file"},
      {"64 KiB + 1",
       {{"DNS_KESTRAN_API_KEY_FILE", tooLarge}},
       "",
       read + "larger than 65536 bytes"},
      // The variable holding the key itself by mistake: the cause alone, no value.
      {"key in the file variable",
       {{"DNS_KESTRAN_API_KEY_FILE", "env-key-by-mistake"}},
       "",
       read + "no such file or directory"},
      {"empty file", {{"DNS_KESTRAN_API_KEY_FILE", empty}}, "", "missing DNS_KESTRAN_API_KEY"},
      {"blank file", {{"DNS_KESTRAN_API_KEY_FILE", blank}}, "", "missing DNS_KESTRAN_API_KEY"},
      {"missing URL first",
       {{"DNS_KESTRAN_URL", " // "},
        {"DNS_KESTRAN_API_KEY", "k"},
        {"DNS_KESTRAN_API_KEY_FILE", missing}},
       "",
       "missing DNS_KESTRAN_URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cfg = load(c.env);
    // An empty wantError marks a case that must load; otherwise the whole message has to match.
    if (c.wantError.empty()) {
      ASSERT_TRUE(cfg.ok()) << cfg.error().message();
      EXPECT_EQ(cfg.value().APIKey, c.wantKey);
      // No case that succeeds sets a URL, so this address comes from outside the table.
      EXPECT_EQ(cfg.value().BrokerURL, "https://broker.test");
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().message(), c.wantError);
    }
  }
}

}  // namespace
