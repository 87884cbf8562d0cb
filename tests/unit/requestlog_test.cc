/*
 * Tests what the request log writes, from its parts up to the file. The first tests fix the
 * timestamp text, the value hash and the JSON of single events, which start from a template and
 * get their Timestamp by hand so that the expected line is exact. The file tests then pass events
 * to logJSON with a Config naming the path, and look at what is left in the fixture's directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "log_file_fixture.h"
#include "requestlog/log.h"

namespace {

using namespace std::chrono;

TEST(FormatTimestamp, TrimsTheFraction) {
  // 2025-06-01T08:30:00Z
  const system_clock::time_point base{seconds(1748766600)};
  struct Case {
    nanoseconds offset;
    std::string want;
  };
  // Trailing zeros of the fraction go, so 250 ms gives .25 and a whole second has no point at all.
  // The last case lands half a second before 1970: it must round down to second -1 with .5 left
  // over, giving 23:59:59.5, where truncating toward zero would pick the wrong second.
  const Case cases[] = {
      {nanoseconds(0), "2025-06-01T08:30:00Z"},
      {milliseconds(250), "2025-06-01T08:30:00.25Z"},
      {nanoseconds(123456789), "2025-06-01T08:30:00.123456789Z"},
      {nanoseconds(100), "2025-06-01T08:30:00.0000001Z"},
      {nanoseconds(1), "2025-06-01T08:30:00.000000001Z"},
      {seconds(1767225599 - 1748766600) + milliseconds(999), "2025-12-31T23:59:59.999Z"},
      {-seconds(1748766600) - nanoseconds(500000000), "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    // The cast matters where the system clock ticks more coarsely than a nanosecond: without it
    // the sum would be a different time_point type.
    EXPECT_EQ(requestlog::formatTimestamp(base + duration_cast<system_clock::duration>(c.offset)),
              c.want);
  }
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(requestlog::sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(requestlog::sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The hash depends on the command: "provision" yields an empty string even with a value. An
  // empty value also yields an empty string, not the digest of no bytes checked above.
  EXPECT_EQ(requestlog::maybeValueHash("provision", "abc"), "");
  EXPECT_EQ(requestlog::maybeValueHash("present", ""), "");
  EXPECT_EQ(requestlog::maybeValueHash("cleanup", "abc"), requestlog::sha256Hex("abc"));
}

// g++ 12 at -O3 reports a false overlap (-Wrestrict) inside the inlined string
// assignments of this test; the code is plain assignment of literals.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST(EncodeEvent, OmitsEmptyFieldsAndKeepsOrder) {
  requestlog::LogEvent ev = requestlog::requestSuccessTemplate();
  ev.Timestamp = "T";
  // Empty strings and zero numbers leave no key behind. The success key stands here but is absent,
  // not false, in the request_error line below.
  EXPECT_EQ(requestlog::encodeEvent(ev),
            R"({"timestamp":"T","level":"info","event":"request_success","success":true})");

  ev = requestlog::requestErrorTemplate();
  ev.Timestamp = "T";
  ev.Command = "present";
  ev.URL = "http://h/v1/acme/present?a=<&>";
  ev.FQDN = "_acme-challenge.Example.COM.";
  ev.Value = "v\xff";
  ev.ValueSHA256 = "ab";
  ev.ValueLen = 2;
  ev.HTTPStatus = 502;
  ev.DurationMs = 12;
  ev.Error = "status 502: \"bad\"";
  ev.ResponseStatus = "Failed";
  ev.ResponseError = "bad";
  EXPECT_EQ(
      requestlog::encodeEvent(ev),
      R"({"timestamp":"T","level":"error","event":"request_error","command":"present",)"
      R"("url":"http://h/v1/acme/present?a=\u003c\u0026\u003e","fqdn":"_acme-challenge.Example.COM.",)"
      R"("value":"v\ufffd","value_sha256":"ab","value_len":2,"http_status":502,"duration_ms":12,)"
      R"("error":"status 502: \"bad\"","response_status":"Failed","response_error":"bad"})");

  // The propagation check's line: the servers come last, one object per address.
  ev = requestlog::propagationErrorTemplate();
  ev.Timestamp = "T";
  ev.Command = "present";
  ev.URL = "http://h/v1/acme/present";
  ev.FQDN = "_acme-challenge.example.org";
  ev.ValueSHA256 = "ab";
  ev.ValueLen = 2;
  ev.DurationMs = 30004;
  ev.Error = "record not served: ns2.example.net (2001:db8::2), after 30 s";
  // Inside a server entry false is written out, unlike the empty top-level fields, so an address
  // that did not serve the record stays visible.
  ev.Servers = {{"ns1.example.net", "192.0.2.1", true}, {"ns2.example.net", "2001:db8::2", false}};
  EXPECT_EQ(requestlog::encodeEvent(ev),
            R"({"timestamp":"T","level":"error","event":"propagation_error","command":"present",)"
            R"("url":"http://h/v1/acme/present","fqdn":"_acme-challenge.example.org",)"
            R"("value_sha256":"ab","value_len":2,"duration_ms":30004,)"
            R"("error":"record not served: ns2.example.net (2001:db8::2), after 30 s",)"
            R"("servers":[{"name":"ns1.example.net","address":"192.0.2.1","served":true},)"
            R"({"name":"ns2.example.net","address":"2001:db8::2","served":false}]})");
  ev = requestlog::propagationSuccessTemplate();
  ev.Timestamp = "T";
  EXPECT_EQ(requestlog::encodeEvent(ev),
            R"({"timestamp":"T","level":"info","event":"propagation_success"})");
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST_F(LogFileTest, CreatesMissingDirectoriesAndAppendsLines) {
  const std::string path = dir_.string() + "/b/./c//x.log";
  auto ev = requestlog::requestStartTemplate();
  ev.Timestamp = "T1";
  requestlog::logJSON(configFor(path), ev);
  ev.Timestamp = "T2";
  requestlog::logJSON(configFor(path), ev);

  // Comparing the whole file shows that the second call appended to the first and that each event
  // ends in one newline.
  EXPECT_EQ(readFile(dir_ / "b" / "c" / "x.log"),
            "{\"timestamp\":\"T1\",\"level\":\"info\",\"event\":\"request_start\"}\n"
            "{\"timestamp\":\"T2\",\"level\":\"info\",\"event\":\"request_start\"}\n");
}

TEST_F(LogFileTest, FailuresAreSilent) {
  std::filesystem::create_directories(dir_ / "isdir");
  std::ofstream(dir_ / "file") << "x";
  const std::string paths[] = {
      (dir_ / "isdir").string(),           // names a directory
      (dir_ / "newdir/").string(),         // ends in a separator: made, then the open fails
      (dir_ / "file" / "x.log").string(),  // parent is a file
  };
  for (const auto& p : paths) requestlog::logJSON(configFor(p), requestlog::requestStartTemplate());
  // The directory is made before the open is tried, so it remains after the failure, with nothing
  // in it.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "newdir"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "newdir"));
  EXPECT_EQ(readFile(dir_ / "file"), "x");
}

}  // namespace
