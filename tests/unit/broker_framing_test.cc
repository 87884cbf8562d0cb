// How a response's body is framed: the one transfer coding taken ("chunked" alone,
// all Transfer-Encoding lines together) and the bounds on a chunk-size line and on the
// trailer section, exactly at the bound and one byte past it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "broker/broker.h"
#include "broker/framing.h"
#include "broker/request_url.h"
#include "broker/transport.h"
#include "loopback_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::configFor;
using testing_support::FillerReport;
using testing_support::LoopbackConnection;
using testing_support::LoopbackServer;
using testing_support::sendFillerUntilPeerLeaves;

TEST(TransferCoding, TakesChunkedAloneInAnyLetterCase) {
  struct Case {
    const char* value;
    bool chunked;
  };
  // Exactly one non-empty element may remain after splitting at commas, and it must be "chunked"
  // with no parameter. Only spaces and tabs are trimmed, so a trailing vertical tab makes it
  // another word; a repeated "chunked" is two codings and is refused.
  const Case cases[] = {
      {"chunked", true},
      {"CHUNKED", true},
      {"ChUnKeD", true},
      {" \tchunked \t", true},
      // Empty list elements do not count.
      {"chunked,", true},
      {", chunked", true},
      {" , chunked , ,", true},
      {"", false},
      {",", false},
      {" , \t, ", false},
      {"gzip", false},
      {"identity", false},
      {"br", false},
      {"foo", false},
      {"gzip, chunked", false},
      {"br, chunked", false},
      {"chunked, gzip", false},
      {"chunked, chunked", false},
      {"chunked,chunked", false},
      {"chunked, identity", false},
      {"chunked;q=1", false},
      {"chunked ;x", false},
      {"chun ked", false},
      {"x-chunked", false},
      {"chunkedx", false},
      {"chunked\v", false},
  };
  for (const auto& c : cases) {
    // The quotes make leading and trailing blanks visible in a failure message.
    EXPECT_EQ(broker::chunkedIsTheOnlyCoding(c.value), c.chunked) << '"' << c.value << '"';
  }
}

constexpr std::string_view kAnswer = R"({"status":"failed","error":"stop here"})";

std::string hex(std::size_t n) {
  // Room to spare: a 64-bit size has at most 16 hex digits.
  char digits[32];
  const int length = std::snprintf(digits, sizeof digits, "%zx", n);
  return std::string(digits, static_cast<std::size_t>(length));
}

// One chunk holding `data`, its size line padded with an extension to `lineBytes`
// (without the CR LF) when that is given.
std::string chunk(std::string_view data, std::size_t lineBytes = 0) {
  // For "hello" and lineBytes 10 the line starts as "5", becomes "5;x=" and gets six more
  // characters. A lineBytes no longer than the bare number leaves the line unpadded.
  std::string line = hex(data.size());
  if (lineBytes > line.size()) {
    line += ";x=";
    // The length is compared again because ";x=" may already have overshot: with lineBytes 3,
    // "5;x=" has 4 characters and the unsigned subtraction would wrap to a huge count.
    line.append(lineBytes > line.size() ? lineBytes - line.size() : 0, 'e');
  }
  // With empty data this gives a size line of 0 followed by an empty line, which is a complete end
  // of body. The tests below use that to pad the last chunk's line.
  return line + "\r\n" + std::string(data) + "\r\n";
}

// The 39 bytes of kAnswer become "27", CR LF, the answer, CR LF, then the zero chunk and the empty
// line that closes the trailer section.
std::string chunked(std::string_view data) { return chunk(data) + "0\r\n\r\n"; }

TEST(Exchange, FramesTheBodyOnlyByChunkedAlone) {
  // Each answer carries the error text in its body, so that a body read as content
  // shows in the outcome.
  const std::string chunkedAnswer = chunked(kAnswer);
  const std::string length = "Content-Length: " + std::to_string(kAnswer.size()) + "\r\n";
  struct Case {
    const char* name;
    std::string head;  // the field lines
    std::string body;
    std::string want;  // the error message ends with this
  };
  // Several Transfer-Encoding lines are quoted as one list joined by ", ", with outer blanks
  // trimmed and letter case kept: "chunked" and then "  gzip " reads "chunked, gzip". A
  // Content-Length beside the coding is reported first, even when the coding is unsupported too,
  // and in either order of the lines.
  const Case cases[] = {
      {"chunked", "Transfer-Encoding: chunked\r\n", chunkedAnswer, "api error: stop here"},
      {"chunked, mixed case", "Transfer-Encoding: ChUnKeD\r\n", chunkedAnswer,
       "api error: stop here"},
      {"chunked with an empty element", "Transfer-Encoding: , chunked\r\n", chunkedAnswer,
       "api error: stop here"},
      {"chunked after an empty line", "Transfer-Encoding:\r\nTransfer-Encoding: chunked\r\n",
       chunkedAnswer, "api error: stop here"},
      {"gzip", "Transfer-Encoding: gzip\r\n", std::string(kAnswer),
       R"(: malformed HTTP response: unsupported Transfer-Encoding "gzip")"},
      {"identity", "Transfer-Encoding: identity\r\n", std::string(kAnswer),
       R"(: malformed HTTP response: unsupported Transfer-Encoding "identity")"},
      {"unknown coding", "Transfer-Encoding: foo\r\n", std::string(kAnswer),
       R"(: malformed HTTP response: unsupported Transfer-Encoding "foo")"},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", chunkedAnswer,
       R"(: malformed HTTP response: unsupported Transfer-Encoding "gzip, chunked")"},
      {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", chunkedAnswer,
       R"(: malformed HTTP response: unsupported Transfer-Encoding "chunked, gzip")"},
      {"empty list", "Transfer-Encoding: \r\n", std::string(kAnswer),
       R"(: malformed HTTP response: unsupported Transfer-Encoding "")"},
      {"gzip, then chunked on the next line",
       "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunkedAnswer,
       R"(: malformed HTTP response: unsupported Transfer-Encoding "gzip, chunked")"},
      // The parser refuses a second line after "chunked" before the reader sees it.
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: CHUNKED\r\n",
       chunkedAnswer,
       R"(: malformed HTTP response: unsupported Transfer-Encoding "chunked, CHUNKED")"},
      {"chunked, then gzip on the next line",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding:  gzip \r\n", chunkedAnswer,
       R"(: malformed HTTP response: unsupported Transfer-Encoding "chunked, gzip")"},
      {"chunked, then Content-Length", "Transfer-Encoding: chunked\r\n" + length, chunkedAnswer,
       R"(: malformed HTTP response: Transfer-Encoding "chunked" with Content-Length)"},
      {"Content-Length, then chunked", length + "Transfer-Encoding: chunked\r\n", chunkedAnswer,
       R"(: malformed HTTP response: Transfer-Encoding "chunked" with Content-Length)"},
      {"gzip, then Content-Length", "Transfer-Encoding: gzip\r\n" + length, std::string(kAnswer),
       R"(: malformed HTTP response: Transfer-Encoding "gzip" with Content-Length)"},
      {"a byte that is not UTF-8 is escaped", "Transfer-Encoding: g\xffzip\r\n",
       std::string(kAnswer),
       R"(: malformed HTTP response: unsupported Transfer-Encoding "g\xffzip")"},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](LoopbackConnection& connection) {
      // Each entry in head brings its own CR LF, so the single one added here is the empty line
      // that ends the header section.
      connection.send("HTTP/1.1 200 OK\r\n" + c.head + "\r\n" + c.body);
    });
    const auto result = broker::callBroker(configFor(server), "/v1/dns/provision", std::nullopt);
    ASSERT_TRUE(result.Error.has_value()) << c.name;
    const std::string message = result.Error->message();
    EXPECT_TRUE(message.ends_with(c.want)) << c.name << ": " << message;
    EXPECT_EQ(message.find('\r'), std::string::npos) << c.name;
    // A leading colon marks the cases refused at the header section. They fail as transport errors
    // with status 0, although a 200 line had arrived.
    if (c.want.starts_with(":")) {
      EXPECT_TRUE(message.starts_with("http post: Post \"")) << c.name << ": " << message;
      EXPECT_EQ(result.HTTPStatus, 0) << c.name;
    }
  }
}

// The coding is checked before the redirect is followed: the error names the first URL, not
// "/elsewhere". The body is a well-formed empty chunked one, so only the header can be the cause.
TEST(Exchange, RefusesARedirectWhoseCodingIsNotChunked) {
  LoopbackServer server([&](LoopbackConnection& connection) {
    connection.send(
        "HTTP/1.1 307 Temporary Redirect\r\nLocation: /elsewhere\r\n"
        "Transfer-Encoding: br, chunked\r\n\r\n0\r\n\r\n");
  });
  const auto result = broker::callBroker(configFor(server), "/v1/dns/provision", std::nullopt);
  ASSERT_TRUE(result.Error.has_value());
  EXPECT_EQ(result.Error->message(),
            "http post: Post \"" + server.url() +
                "/v1/dns/provision\": malformed HTTP response: unsupported Transfer-Encoding "
                "\"br, chunked\"");
}

struct BodyRead {
  bool complete = false;
  std::string body;
};

// The body of a 200 answer whose body is `chunkedBody`, as Transport reads it.
BodyRead readChunkedBody(const std::string& chunkedBody) {
  LoopbackServer server([&](LoopbackConnection& connection) {
    connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody);
  });
  // A URL or a head that fails returns this untouched, which looks like an incomplete, empty body.
  // A case expecting exactly that result cannot tell the two apart.
  BodyRead read;
  broker::Transport transport(broker::Deadline::after(60s, broker::Deadline::Clock::now()), false,
                              {});
  const auto url = broker::parseRequestURL(server.url() + "/");
  if (!url) return read;
  const auto head = transport.roundTrip(url.value(), {"GET", "/", {{"Host", "127.0.0.1"}}, ""});
  if (!head) return read;
  read.complete = transport.readBody([&](std::string_view piece) {
    read.body.append(piece);
    return true;
  });
  return read;
}

TEST(ChunkedBody, BoundsEachSizeLineAndTheTrailerSection) {
  constexpr std::size_t kLine = broker::kMaxChunkLineBytes;
  constexpr std::size_t kTrailer = broker::kMaxResponseHeaderBytes;
  // A trailer section of `bytes`, its closing empty line included.
  const auto trailer = [](std::size_t bytes) {
    // The 9 bytes are "X-T: " (5) and two CR LF pairs (4), so a trailer of 10 bytes holds one 't'.
    // A smaller size than 9 would wrap.
    return "X-T: " + std::string(bytes - 9, 't') + "\r\n\r\n";
  };
  std::string manyLongLines;  // 4 MiB of size lines, each within the bound
  // The bound applies to each size line by itself. Together these exceed it many times over, yet
  // the body must still be read to its end.
  for (int i = 0; i < 64; ++i) manyLongLines += chunk("x", kLine);
  struct Case {
    const char* name;
    std::string body;
    bool complete;
    std::string data;  // the body bytes handed over
  };
  // A size line over the bound yields none of its own chunk, but data of earlier chunks has
  // already been handed over, hence "abc" with complete false. Length counts, not value: kLine
  // zeros and a "5" are one byte too many. In the case with the longest last line, substr keeps
  // that line and its CR LF but drops the empty line, so the trailer can follow; the two bounds
  // are counted separately.
  const Case cases[] = {
      {"first size line at the bound", chunk("hello", kLine) + "0\r\n\r\n", true, "hello"},
      {"first size line past the bound", chunk("hello", kLine + 1) + "0\r\n\r\n", false, ""},
      {"later size line at the bound", chunk("abc") + chunk("hello", kLine) + "0\r\n\r\n", true,
       "abchello"},
      {"later size line past the bound", chunk("abc") + chunk("hello", kLine + 1) + "0\r\n\r\n",
       false, "abc"},
      {"leading zeros count", chunk("abc") + std::string(kLine, '0') + "5\r\nhello\r\n0\r\n\r\n",
       false, "abc"},
      {"last chunk's line at the bound", chunk("abc") + chunk("", kLine), true, "abc"},
      {"last chunk's line past the bound", chunk("abc") + chunk("", kLine + 1), false, "abc"},
      {"trailer at the bound", chunk("abc") + "0\r\n" + trailer(kTrailer), true, "abc"},
      {"trailer past the bound", chunk("abc") + "0\r\n" + trailer(kTrailer + 1), false, "abc"},
      {"trailer at the bound after the longest last line",
       chunk("abc") + chunk("", kLine).substr(0, kLine + 2) + trailer(kTrailer), true, "abc"},
      {"many size lines at the bound", manyLongLines + "0\r\n\r\n", true, std::string(64, 'x')},
  };
  for (const auto& c : cases) {
    const BodyRead read = readChunkedBody(c.body);
    EXPECT_EQ(read.complete, c.complete) << c.name;
    EXPECT_EQ(read.body, c.data) << c.name;
  }
}

TEST(Exchange, StopsReadingAnEndlessSizeLineOrTrailer) {
  // The answer is unfinished when the endless part starts: the body then ends with an
  // error, and a 2xx answer counts as success with an empty answer.
  const std::string start = chunk(R"({"status":"failed","error":"cut")");
  struct Case {
    const char* name;
    std::string prefix;
    char filler;
  };
  // The first case announces 5 bytes but never ends the size line; the second ends the data
  // properly and never ends a trailer field. Neither filler contains a line break, so only a byte
  // bound can stop the reading.
  const Case cases[] = {
      {"chunk extension", start + "5;x=", 'e'},
      {"trailer field", start + "0\r\nX-Trailer: ", 't'},
  };
  for (const auto& c : cases) {
    // A fresh report for each case, declared before the server whose handler writes to it.
    FillerReport report;
    LoopbackServer server([&](LoopbackConnection& connection) {
      if (!connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.prefix)) {
        return;
      }
      sendFillerUntilPeerLeaves(connection, c.filler, report);
    });
    const auto result = broker::callBroker(configFor(server), "/v1/dns/provision", std::nullopt);
    EXPECT_EQ(result.HTTPStatus, 200) << c.name;
    // The message after << is evaluated only when the check fails, that is when Error holds a
    // value, so the dereference never meets an empty optional.
    EXPECT_FALSE(result.Error.has_value()) << c.name << ": " << result.Error->message();
    // Nothing of the cut answer may show: "failed" was in the bytes received, but Status stays
    // empty.
    EXPECT_EQ(result.Response.Status, "") << c.name;
    server.waitUntilDone();
    EXPECT_TRUE(report.clientLeft) << c.name << ", filler sent: " << report.sent;
    // The ceiling of 64 MiB is far above the bounds on a line or trailer, because socket buffers
    // accept filler that the client never reads.
    EXPECT_LT(report.sent, std::uint64_t{64} << 20) << c.name;
  }
}

}  // namespace
