// The deadline arithmetic, the request head as written on the wire, and the one
// socket-level behaviour that only a live connection shows: the call returns as soon
// as the answer is complete, however much body follows it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "broker/broker.h"
#include "broker/transport.h"
#include "loopback_server.h"

namespace {

using namespace std::chrono_literals;
using broker::Deadline;
using testing_support::configFor;
using testing_support::FillerReport;
using testing_support::kFillerLimit;
using testing_support::LoopbackConnection;
using testing_support::LoopbackServer;
using testing_support::sendFillerUntilPeerLeaves;

// A deadline is the start time plus the timeout, and a sum past the end of the clock's range would
// wrap to a moment long gone. Such timeouts must come out as unlimited, as must zero and negative
// ones.
TEST(Deadline, NeverWrapsIntoThePast) {
  const auto now = Deadline::Clock::now();
  const auto max = std::chrono::nanoseconds::max();
  EXPECT_TRUE(Deadline::after(0ns, now).unlimited());
  EXPECT_TRUE(Deadline::after(-5s, now).unlimited());
  EXPECT_TRUE(Deadline::after(std::chrono::nanoseconds::min(), now).unlimited());
  EXPECT_TRUE(Deadline::after(max, now).unlimited());
  // 2 s plus a timeout one nanosecond short of the maximum is more than a nanosecond count can
  // hold. The next line overflows from the other side, with a tiny timeout on the last time point.
  EXPECT_TRUE(Deadline::after(max - 1ns, Deadline::Clock::time_point(2s)).unlimited());
  EXPECT_TRUE(Deadline::after(1ns, Deadline::Clock::time_point::max()).unlimited());

  const Deadline thirty = Deadline::after(30s, now);
  ASSERT_FALSE(thirty.unlimited());
  EXPECT_EQ(thirty.at(), now + 30s);

  // Nearly the largest timeout, measured from a clock that just started: representable.
  const Deadline distant = Deadline::after(max / 2, Deadline::Clock::time_point(1s));
  ASSERT_FALSE(distant.unlimited());
  // A wrapped sum would lie before the start. Half the nanosecond range is about 146 years, so
  // adding it to 1 s still fits and must give a real deadline.
  EXPECT_GT(distant.at(), Deadline::Clock::time_point(1s));
}

TEST(RequestHead, WritesFieldsInOrderAndValuesOfAnyLength) {
  // 70,000 is above 65,535, so a length kept in 16 bits anywhere on the way would cut this value
  // short.
  const std::string longValue(70'000, 'k');
  struct Case {
    const char* name;
    broker::OutgoingRequest request;
    std::string want;
  };
  // The head ends with the empty line and leaves the body out: the "{}" of the first case is not
  // in its expected text. Nothing is added or rewritten either: the odd escape "%zz" and the tab
  // pass through as given, and a request without fields gets no Host or Content-Length.
  const Case cases[] = {
      {"post",
       {"POST",
        "/v1/acme/present?q=%zz",
        {{"Host", "127.0.0.1:8080"}, {"Content-Length", "2"}, {"X-Api-Key", "a\tb"}},
        "{}"},
       "POST /v1/acme/present?q=%zz HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: 2\r\n"
       "X-Api-Key: a\tb\r\n\r\n"},
      {"get without fields", {"GET", "/", {}, ""}, "GET / HTTP/1.1\r\n\r\n"},
      {"70 KB value",
       {"POST", "/", {{"X-Api-Key", longValue}, {"Referer", longValue + "r"}}, ""},
       "POST / HTTP/1.1\r\nX-Api-Key: " + longValue + "\r\nReferer: " + longValue + "r\r\n\r\n"},
      {"empty value and non-ASCII",
       {"GET", "/\xc3\xa9", {{"X-Empty", ""}, {"X-Utf8", "\xc3\xa9"}}, ""},
       "GET /\xc3\xa9 HTTP/1.1\r\nX-Empty: \r\nX-Utf8: \xc3\xa9\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const auto head = broker::requestHead(c.request);
    ASSERT_TRUE(head) << c.name << ": " << head.error().message();
    EXPECT_EQ(head.value(), c.want) << c.name;
  }
}

TEST(RequestHead, RefusesWhatWouldBreakTheFramingWithoutShowingTheValue) {
  struct Case {
    broker::OutgoingRequest request;
    std::string want;
  };
  // The tested field comes second, after a valid Host, so the check has to reach beyond the first
  // field.
  const auto withField = [](std::string name, std::string value) {
    return broker::OutgoingRequest{"POST", "/", {{"Host", "h"}, {name, value}}, ""};
  };
  // Messages name the field but not its value, which may be a key. The NUL case passes an explicit
  // length of 7, because a plain literal would end at the NUL and arrive as the harmless "sec".
  const Case cases[] = {
      {withField("X-Api-Key", "se\r\nInjected: cret"),
       R"(invalid header field value for "X-Api-Key")"},
      {withField("X-Api-Key", "secret\n"), R"(invalid header field value for "X-Api-Key")"},
      {withField("Referer", std::string("sec\0ret", 7)),
       R"(invalid header field value for "Referer")"},
      {withField("X-Api-Key", "sec\x7fret"), R"(invalid header field value for "X-Api-Key")"},
      {withField("X-Api-Key", "sec\x1bret"), R"(invalid header field value for "X-Api-Key")"},
      {withField("X Bad", "v"), R"(invalid header field name "X Bad")"},
      {withField("X-Bad:", "v"), R"(invalid header field name "X-Bad:")"},
      {withField("", "v"), R"(invalid header field name "")"},
      {{"POST", "/a b", {}, ""}, "invalid byte in request target"},
      {{"POST", "/a\r\nX: y", {}, ""}, "invalid byte in request target"},
      {{"POST", "", {}, ""}, "empty request target"},
      {{"PO ST", "/", {}, ""}, R"(invalid method "PO ST")"},
      {{"", "/", {}, ""}, R"(invalid method "")"},
  };
  for (const auto& c : cases) {
    const auto head = broker::requestHead(c.request);
    ASSERT_FALSE(head) << c.want;
    // The comparison covers the whole message, so any part of a refused value leaking into it
    // fails the test.
    EXPECT_EQ(head.error().message(), c.want);
  }
}

// The answer reports a failure inside a 200 response, so the text "stop here" can reach the error
// only if the body was read and parsed.
constexpr std::string_view kAnswer = R"({"status":"failed","error":"stop here"})";

void expectAnswerOnly(const broker::BrokerResult& result) {
  EXPECT_EQ(result.HTTPStatus, 200);
  // ASSERT leaves only this helper, not the calling test, but that is enough to keep the
  // dereferences below from touching an empty optional.
  ASSERT_TRUE(result.Error.has_value());
  EXPECT_EQ(result.Error->message(), "api error: stop here");
  EXPECT_EQ(result.Response.Status, "failed");
}

TEST(Exchange, LeavesAnEndlessPlainBodyAfterTheAnswer) {
  // Declared before the server, so it is destroyed after it: the handler holds a reference to this
  // object.
  FillerReport report;
  LoopbackServer server([&](LoopbackConnection& connection) {
    // With neither Content-Length nor Transfer-Encoding the body lasts until the connection
    // closes, so its framing never tells the client that the answer is complete. The filler is
    // spaces, which JSON allows after a value.
    if (!connection.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n")) return;
    if (!connection.send(kAnswer)) return;
    sendFillerUntilPeerLeaves(connection, ' ', report);
  });
  const auto result = broker::callBroker(configFor(server), "/v1/dns/provision", std::nullopt);
  expectAnswerOnly(result);
  // The handler fills in the report, so it must have finished before clientLeft is read.
  server.waitUntilDone();
  EXPECT_TRUE(report.clientLeft) << "filler sent: " << report.sent;
}

TEST(Exchange, LeavesEndlessGzipDataAfterTheAnswer) {
  FillerReport report;
  LoopbackServer server([&](LoopbackConnection& connection) {
    if (!connection.send(
            "HTTP/1.1 200 OK\r\nContent-Encoding: GZip\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      return;
    }
    z_stream stream{};
    // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own format,
    // matching the Content-Encoding sent above.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return;
    }
    // The answer is flushed at once; zeros follow (as if decompressing to a gigabyte).
    const std::string zeros(1 << 20, '\0');
    unsigned char out[64 * 1024];
    bool first = true;
    // The limit counts zeros before compression, not bytes on the wire, which are far fewer.
    while (report.sent < kFillerLimit) {
      const std::string_view input = first ? kAnswer : std::string_view(zeros);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
      stream.avail_in = static_cast<uInt>(input.size());
      // A completely filled output buffer means deflate may hold more, so it is called again until
      // it leaves room.
      do {
        stream.next_out = out;
        stream.avail_out = sizeof out;
        // The sync flush pushes the whole answer out now. Without it the few bytes could stay in
        // deflate's buffers until many zeros had followed, and the client would have nothing to
        // stop on.
        deflate(&stream, first ? Z_SYNC_FLUSH : Z_NO_FLUSH);
        const std::size_t produced = sizeof out - stream.avail_out;
        // A chunk of size zero would mark the end of the body. Here continue jumps to the loop
        // condition, which is false because the buffer is still empty, so the next input is taken.
        if (produced == 0) continue;
        char size[32];
        const int sizeLength = std::snprintf(size, sizeof size, "%zx\r\n", produced);
        if (!connection.send(std::string_view(size, static_cast<std::size_t>(sizeLength))) ||
            !connection.send(std::string_view(reinterpret_cast<const char*>(out), produced)) ||
            !connection.send("\r\n")) {
          // A failed send is not enough for the test to pass; the connection must also say that
          // the peer left. The stream is freed on this path too, since the return skips the call
          // after the loop.
          report.clientLeft = connection.peerLeft();
          deflateEnd(&stream);
          return;
        }
      } while (stream.avail_out == 0);
      if (!first) report.sent += zeros.size();
      first = false;
    }
    deflateEnd(&stream);
  });
  const auto result = broker::callBroker(configFor(server), "/v1/dns/provision", std::nullopt);
  expectAnswerOnly(result);
  server.waitUntilDone();
  EXPECT_TRUE(report.clientLeft) << "zeros compressed: " << report.sent;
}

TEST(Exchange, TakesResponseHeadersUpToOneMebibyte) {
  // One field of half a mebibyte is fine; a header section over the limit is not.
  struct Case {
    std::size_t fieldSize;
    std::string want;
  };
  // The second value alone is as long as the limit of 1048576 bytes, so the field name and its
  // line ending put the section over it.
  const Case cases[] = {
      {512 * 1024, "api error: stop here"},
      {broker::kMaxResponseHeaderBytes, "server response headers exceeded 1048576 bytes"},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](LoopbackConnection& connection) {
      connection.send("HTTP/1.1 200 OK\r\nX-Large: " + std::string(c.fieldSize, 'a') +
                      "\r\nContent-Length: " + std::to_string(kAnswer.size()) + "\r\n\r\n" +
                      std::string(kAnswer));
    });
    const auto result = broker::callBroker(configFor(server), "/v1/dns/provision", std::nullopt);
    ASSERT_TRUE(result.Error.has_value());
    EXPECT_TRUE(result.Error->message().ends_with(c.want)) << result.Error->message();
  }
}

// The kind of a failure travels as the error's code, through every wrapping, to the
// caller of callBroker.
TEST(Exchange, ReportsAPassedDeadlineWithTheTimeoutCode) {
  LoopbackServer server([](LoopbackConnection&) {
    std::this_thread::sleep_for(2s);  // answers nothing before the client gives up
  });
  settings::Config cfg = configFor(server);
  // Well below the 2 s of silence, so the client's deadline passes first. With no status line
  // received, HTTPStatus stays 0.
  cfg.Timeout = 300ms;
  const auto result = broker::callBroker(cfg, "/v1/dns/provision", std::nullopt);
  ASSERT_TRUE(result.Error.has_value());
  EXPECT_EQ(result.Error->message(), "http post: Post \"" + server.url() + "/v1/dns/provision\": " +
                                         std::string(broker::kTimeoutCause));
  EXPECT_EQ(result.Error->code(), base::ErrorCode::timeout);
  EXPECT_EQ(result.HTTPStatus, 0);
}

TEST(Transport, TellsAFailedAllocationWhileReadingABodyApartFromAnEarlyEnd) {
  LoopbackServer server([](LoopbackConnection& connection) {
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  });
  // The deadline is far off, so a timeout cannot be mistaken for the failure under test.
  broker::Transport transport(Deadline::after(60s, Deadline::Clock::now()), false, {});
  const auto url = broker::parseRequestURL(server.url() + "/");
  ASSERT_TRUE(url);
  const auto head = transport.roundTrip(url.value(), {"GET", "/", {{"Host", "127.0.0.1"}}, ""});
  ASSERT_TRUE(head) << head.error().message();
  // The throwing callback stands for memory running out while a piece is stored. The server sent
  // all 5 announced bytes, so the connection gives no reason for an early end, and the exception
  // must come back as a failure with its own code instead of leaving readBody.
  const broker::BodyEnd end =
      transport.readBody([](std::string_view) -> bool { throw std::bad_alloc(); });
  EXPECT_FALSE(end.complete);
  ASSERT_TRUE(end.failure.has_value());
  EXPECT_EQ(end.failure->code(), base::ErrorCode::outOfMemory);
  EXPECT_EQ(end.failure->message(), "out of memory");
}

}  // namespace
