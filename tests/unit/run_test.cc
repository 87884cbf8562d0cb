// The run sequence's stops before the broker call; the calls themselves are covered
// end to end against a scripted broker.
#include <gtest/gtest.h>

#include <map>

#include "cmd/run.h"

namespace {

struct Captured {
  int code = -1;
  std::vector<std::string> out, err;
};

Captured runWith(std::vector<std::string> args,
                 std::map<std::string, std::string, std::less<>> env) {
  Captured c;
  cmd::RunContext ctx;
  ctx.args = std::move(args);
  ctx.env = [env](std::string_view name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  ctx.out = [&c](std::string_view s) { c.out.emplace_back(s); };
  ctx.err = [&c](std::string_view s) { c.err.emplace_back(s); };
  ctx.monotonicNow = [] { return std::chrono::steady_clock::time_point(); };
  ctx.wallNow = [] { return std::chrono::system_clock::time_point(); };
  c.code = cmd::run(ctx);
  return c;
}

const std::map<std::string, std::string, std::less<>> kValid = {
    {"DNS_KESTRAN_API_KEY", "k"},
    {"DNS_KESTRAN_URL", "http://127.0.0.1:1"},
    {"DNS_KESTRAN_LOG_PATH", "/nonexistent-dir-for-tests/\x01/x.log"},
};

TEST(Run, UsageIsFourWritesWithEntryZero) {
  const Captured c = runWith({"/opt/my tools/dns-helper"}, kValid);
  EXPECT_EQ(c.code, 2);
  const std::vector<std::string> want = {"usage:\n", "  /opt/my tools/dns-helper provision\n",
                                         "  /opt/my tools/dns-helper present <fqdn> <value>\n",
                                         "  /opt/my tools/dns-helper cleanup <fqdn> <value>\n"};
  EXPECT_EQ(c.err, want);
  EXPECT_TRUE(c.out.empty());
}

TEST(Run, EarlyStops) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // empty: the usage text
  };
  const Case cases[] = {
      {{"x", "provision", "extra"}, 2, ""},
      {{"x", " PRESENT ", "a"}, 2, ""},
      {{"x", "cleanup", "a", "b", "c"}, 2, ""},
      {{"x", "present", " ", "v"}, 1, "fqdn and value are required\n"},
      {{"x", "cleanup", "f", "\u3000\t"}, 1, "fqdn and value are required\n"},
      {{"x", "--help"}, 1, "unknown command \"--help\"\n"},
      {{"x", "  "}, 1, "unknown command \"\"\n"},
      {{"x", "DELETE", "a", "b"}, 1, "unknown command \"delete\"\n"},
      {{"x", "Ünknown\t\x01"}, 1, "unknown command \"ünknown\\t\\x01\"\n"},
  };
  for (const auto& c : cases) {
    const Captured got = runWith(c.args, kValid);
    SCOPED_TRACE(c.args[1]);
    EXPECT_EQ(got.code, c.code);
    EXPECT_TRUE(got.out.empty());
    if (c.err.empty()) {
      EXPECT_EQ(got.err.size(), 4u);
    } else {
      EXPECT_EQ(got.err, std::vector<std::string>{c.err});
    }
  }
}

TEST(Run, SettingsErrorComesFirst) {
  const Captured c = runWith({"x"}, {{"DNS_KESTRAN_URL", "//"}});
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.err, std::vector<std::string>{"config error: missing DNS_KESTRAN_URL\n"});
}

}  // namespace
