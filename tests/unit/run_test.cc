// The run sequence: its stops before the broker call, and whole runs against a
// loopback broker with fixed clocks, checked by their exact output and log lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cmd/run.h"
#include "loopback_server.h"

namespace {

// One finished run. Each element of out and err is a single write, so comparing the vectors checks
// how the text was split into writes as well as the text itself. The code starts at -1, which no
// test here expects.
struct Captured {
  int code = -1;
  std::vector<std::string> out, err;
};

using Env = std::map<std::string, std::string, std::less<>>;
using namespace std::chrono_literals;

// The monotonic clock reads `first` at the start instant and `then` after the call.
struct Clocks {
  std::chrono::nanoseconds first{0};
  std::chrono::nanoseconds then{0};
  std::chrono::system_clock::time_point wall{};
};

// Builds a context of fakes around cmd::run and returns what it wrote. The callbacks borrow c and
// reads by reference, so they are usable only until this function returns.
Captured runWith(std::vector<std::string> args, Env env, const Clocks& clocks = {}) {
  Captured c;
  cmd::RunContext ctx;
  ctx.args = std::move(args);
  // A name not in the map reads as an empty string, so the run sees unset and empty variables as
  // the same thing.
  ctx.env = [env](std::string_view name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  ctx.out = [&c](std::string_view s) { c.out.emplace_back(s); };
  ctx.err = [&c](std::string_view s) { c.err.emplace_back(s); };
  int reads = 0;
  // Only the first read returns clocks.first; each later one returns clocks.then. A measured
  // duration is therefore then minus first as long as the start instant is the first read. An
  // extra read ahead of it would make the difference zero.
  ctx.monotonicNow = [&reads, clocks] {
    return std::chrono::steady_clock::time_point(reads++ == 0 ? clocks.first : clocks.then);
  };
  ctx.wallNow = [clocks] { return clocks.wall; };
  c.code = cmd::run(ctx);
  return c;
}

// Settings that pass the config checks, so the tests using them reach the argument checks. A
// config error would otherwise be reported first.
const Env kValid = {
    {"DNS_KESTRAN_API_KEY", "k"},
    {"DNS_KESTRAN_URL", "http://127.0.0.1:1"},
    {"DNS_KESTRAN_LOG_PATH", "/nonexistent-dir-for-tests/\x01/x.log"},
};

// With no command the exit code is 2 and the usage goes to err. The program path is printed as
// given, with its space and without quotes.
TEST(Run, UsageIsFourWritesWithEntryZero) {
  const Captured c = runWith({"/opt/my tools/dns-helper"}, kValid);
  EXPECT_EQ(c.code, 2);
  const std::vector<std::string> want = {"usage:\n", "  /opt/my tools/dns-helper provision\n",
                                         "  /opt/my tools/dns-helper present <fqdn> <value>\n",
                                         "  /opt/my tools/dns-helper cleanup <fqdn> <value>\n"};
  EXPECT_EQ(c.err, want);
  EXPECT_TRUE(c.out.empty());
}

// Stops decided by the arguments alone: 2 for a wrong argument count, 1 for a blank fqdn or value
// and for an unknown command.
TEST(Run, EarlyStops) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // empty: the usage text
  };
  // The command is trimmed and lower-cased before it is matched: " PRESENT " with one argument
  // gets the usage text, not the unknown command error. In the last case the tab stays because
  // \x01 after it is not white space, and both are then escaped by the quoting.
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
      const std::vector<std::string> usage = {"usage:\n", "  x provision\n",
                                              "  x present <fqdn> <value>\n",
                                              "  x cleanup <fqdn> <value>\n"};
      EXPECT_EQ(got.err, usage);
    } else {
      EXPECT_EQ(got.err, std::vector<std::string>{c.err});
    }
  }
}

// The same lone program name gives usage and code 2 when the settings are good. Here "//" loses
// its slashes and leaves an empty URL, and that error is reported instead. The API key is absent
// too, but the URL is named first.
TEST(Run, SettingsErrorComesFirst) {
  const Captured c = runWith({"x"}, {{"DNS_KESTRAN_URL", "//"}});
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.err, std::vector<std::string>{"config error: missing DNS_KESTRAN_URL\n"});
}

// A log file of its own per test, removed afterwards.
class RunAgainstBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("dns-helper-run-test-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Leftovers of an interrupted run would otherwise still be there when logText is compared with
    // the exact lines of this run.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Env envFor(const testing_support::LoopbackServer& server) const {
    return {{"DNS_KESTRAN_URL", server.url()},
            {"DNS_KESTRAN_API_KEY", "run-test-key"},
            {"DNS_KESTRAN_LOG_PATH", (dir_ / "run.log").string()}};
  }

  // Binary mode keeps line ends as written. If the log was not created the result is an empty
  // string, so the comparison fails instead of the read.
  std::string logText() const {
    std::ifstream in(dir_ / "run.log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
};

// The closure owns both strings, so the answer stays usable after the arguments are gone.
// Content-Length is the byte count of the body, and status holds code and reason together, such as
// "404 Not Found".
testing_support::LoopbackServer::Answer answerWith(std::string status, std::string body) {
  return [status = std::move(status),
          body = std::move(body)](testing_support::LoopbackConnection& connection) {
    connection.send("HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
  };
}

// 2025-06-01T08:30:00.25Z
const auto kWall = std::chrono::system_clock::time_point(1748766600s + 250ms);

// The clock readings 0 ms and 1234 ms give duration_ms 1234. The wall clock is fixed, so both log
// lines carry the same timestamp, with 250 ms printed as .25. "Provision" is logged in lower case.
TEST_F(RunAgainstBroker, SuccessLinesCarryTheMeasuredDuration) {
  testing_support::LoopbackServer server(
      answerWith("200 OK", R"({"status":"OK","data":{"domains":["a.example"," b "]}})"));
  const Captured c = runWith({"x", "Provision"}, envFor(server), {0ms, 1234ms, kWall});
  server.waitUntilDone();
  EXPECT_EQ(c.code, 0);
  // Domain names are printed as the broker sent them: " b " keeps its spaces, hence the two blanks
  // after the dash.
  EXPECT_EQ(c.out, (std::vector<std::string>{"ok\n", "Provisioned domains:\n", "- a.example\n",
                                             "-  b \n"}));
  EXPECT_TRUE(c.err.empty());
  const std::string url = server.url() + "/v1/dns/provision";
  EXPECT_EQ(logText(),
            R"({"timestamp":"2025-06-01T08:30:00.25Z","level":"info","event":"request_start",)"
            R"("command":"provision","url":")" +
                url + "\"}\n" +
                R"({"timestamp":"2025-06-01T08:30:00.25Z","level":"info",)"
                R"("event":"request_success","command":"provision","url":")" +
                url +
                R"(","http_status":200,"success":true,"duration_ms":1234,)"
                R"("response_status":"OK"})"
                "\n");
}

// The readings are 999999 ns apart, which is 0 whole milliseconds, and the expected line has no
// duration_ms. Starting at 5 s shows that the difference counts, not the reading itself. A
// whole-second wall time prints without a fraction.
TEST_F(RunAgainstBroker, FailureLineUnderOneMillisecondHasNoDuration) {
  testing_support::LoopbackServer server(
      answerWith("404 Not Found", R"({"status":"failed","error":"no such zone"})"));
  const Captured c =
      runWith({"x", "present", "_acme-challenge.a.example.", "v"}, envFor(server),
              {5s, 5s + 999999ns, std::chrono::system_clock::time_point(1748766600s)});
  server.waitUntilDone();
  EXPECT_EQ(c.code, 1);
  EXPECT_TRUE(c.out.empty());
  EXPECT_EQ(c.err, std::vector<std::string>{"broker call failed: status 404: no such zone\n"});
  // Fields shared by the start and error lines. The challenge value appears only as its SHA-256
  // and its length, 1 for "v", and the fqdn keeps its trailing dot.
  const std::string common =
      R"("command":"present","url":")" + server.url() +
      R"(/v1/acme/present","fqdn":"_acme-challenge.a.example.",)"
      R"("value_sha256":"4c94485e0c21ae6c41ce1dfe7b6bfaceea5ab68e40a2476f50208e526f506080",)"
      R"("value_len":1)";
  EXPECT_EQ(logText(),
            R"({"timestamp":"2025-06-01T08:30:00Z","level":"info","event":"request_start",)" +
                common + "}\n" +
                R"({"timestamp":"2025-06-01T08:30:00Z","level":"error","event":"request_error",)" +
                common +
                R"(,"http_status":404,"error":"status 404: no such zone",)"
                R"("response_status":"failed","response_error":"no such zone"})"
                "\n");
}

}  // namespace
