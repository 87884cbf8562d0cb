// The deadline arithmetic, the request head as written on the wire, and the one
// socket-level behaviour that only a live connection shows: the call returns as soon
// as the answer is complete, however much body follows it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "broker/broker.h"
#include "broker/transport.h"

namespace {

using namespace std::chrono_literals;
using broker::Deadline;

TEST(Deadline, NeverWrapsIntoThePast) {
  const auto now = Deadline::Clock::now();
  const auto max = std::chrono::nanoseconds::max();
  EXPECT_TRUE(Deadline::after(0ns, now).unlimited());
  EXPECT_TRUE(Deadline::after(-5s, now).unlimited());
  EXPECT_TRUE(Deadline::after(std::chrono::nanoseconds::min(), now).unlimited());
  EXPECT_TRUE(Deadline::after(max, now).unlimited());
  EXPECT_TRUE(Deadline::after(max - 1ns, Deadline::Clock::time_point(2s)).unlimited());
  EXPECT_TRUE(Deadline::after(1ns, Deadline::Clock::time_point::max()).unlimited());

  const Deadline thirty = Deadline::after(30s, now);
  ASSERT_FALSE(thirty.unlimited());
  EXPECT_EQ(thirty.at(), now + 30s);

  // Nearly the largest timeout, measured from a clock that just started: representable.
  const Deadline far = Deadline::after(max / 2, Deadline::Clock::time_point(1s));
  ASSERT_FALSE(far.unlimited());
  EXPECT_GT(far.at(), Deadline::Clock::time_point(1s));
}

TEST(RequestHead, WritesFieldsInOrderAndValuesOfAnyLength) {
  const std::string longValue(70'000, 'k');
  struct Case {
    const char* name;
    broker::OutgoingRequest request;
    std::string want;
  };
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
  const auto withField = [](std::string name, std::string value) {
    return broker::OutgoingRequest{"POST", "/", {{"Host", "h"}, {name, value}}, ""};
  };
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
    EXPECT_EQ(head.error().message(), c.want);
  }
}

// One connection on 127.0.0.1: reads one request, then runs `answer` on the socket.
// Every wait is bounded; the thread ends on its own.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(int)> answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~OneShotServer() {
    waitUntilDone();
    if (listener_ >= 0) close(listener_);
  }

  // Waits for the connection to be served (bounded by the server's own limits).
  void waitUntilDone() {
    if (thread_.joinable()) thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 10'000) != 1) return;
    const int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    const timeval limit{10, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // The request: headers, then as many body bytes as Content-Length says.
    std::string request;
    char buffer[4096];
    std::size_t headerEnd = std::string::npos;
    while (headerEnd == std::string::npos && request.size() < (1 << 20)) {
      const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      headerEnd = request.find("\r\n\r\n");
    }
    const std::size_t lengthAt = request.find("Content-Length: ");
    const std::size_t bodyLength =
        lengthAt == std::string::npos ? 0 : std::stoul(request.substr(lengthAt + 16));
    while (headerEnd != std::string::npos && request.size() < headerEnd + 4 + bodyLength) {
      const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    answer_(connection);
    close(connection);
  }

  std::function<void(int)> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Sends all of `data`; false once the peer is gone (or after the send time limit).
bool sendAll(int connection, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(connection, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the server saw after the answer: how much filler went out, and whether the
// client closed before the server ran out of filler.
struct FillerReport {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> clientLeft{false};
};

constexpr std::uint64_t kFillerLimit = std::uint64_t{1} << 30;  // 1 GiB, then the server stops

constexpr std::string_view kAnswer = R"({"status":"failed","error":"stop here"})";

settings::Config configFor(const OneShotServer& server) {
  settings::Config cfg;
  cfg.BrokerURL = server.url();
  cfg.APIKey = "test-key";
  cfg.Timeout = 120s;
  return cfg;
}

void expectAnswerOnly(const broker::BrokerResult& result) {
  EXPECT_EQ(result.httpStatus, 200);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->message(), "api error: stop here");
  EXPECT_EQ(result.response.Status, "failed");
}

TEST(Exchange, LeavesAnEndlessPlainBodyAfterTheAnswer) {
  FillerReport report;
  OneShotServer server([&](int connection) {
    if (!sendAll(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n")) return;
    if (!sendAll(connection, kAnswer)) return;
    const std::string filler(64 * 1024, ' ');
    while (report.sent < kFillerLimit) {
      if (!sendAll(connection, filler)) {
        report.clientLeft = errno == EPIPE || errno == ECONNRESET;
        return;
      }
      report.sent += filler.size();
    }
  });
  const auto result = broker::callBroker(configFor(server), "/v1/dns/provision", std::nullopt);
  expectAnswerOnly(result);
  server.waitUntilDone();
  EXPECT_TRUE(report.clientLeft) << "filler sent: " << report.sent;
}

TEST(Exchange, LeavesEndlessGzipDataAfterTheAnswer) {
  FillerReport report;
  OneShotServer server([&](int connection) {
    if (!sendAll(
            connection,
            "HTTP/1.1 200 OK\r\nContent-Encoding: GZip\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      return;
    }
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return;
    }
    // The answer is flushed at once; zeros follow (as if decompressing to a gigabyte).
    const std::string zeros(1 << 20, '\0');
    unsigned char out[64 * 1024];
    bool first = true;
    while (report.sent < kFillerLimit) {
      const std::string_view input = first ? kAnswer : std::string_view(zeros);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
      stream.avail_in = static_cast<uInt>(input.size());
      do {
        stream.next_out = out;
        stream.avail_out = sizeof out;
        deflate(&stream, first ? Z_SYNC_FLUSH : Z_NO_FLUSH);
        const std::size_t produced = sizeof out - stream.avail_out;
        if (produced == 0) continue;
        char size[32];
        const int sizeLength = std::snprintf(size, sizeof size, "%zx\r\n", produced);
        if (!sendAll(connection, std::string_view(size, static_cast<std::size_t>(sizeLength))) ||
            !sendAll(connection, std::string_view(reinterpret_cast<const char*>(out), produced)) ||
            !sendAll(connection, "\r\n")) {
          report.clientLeft = errno == EPIPE || errno == ECONNRESET;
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
  const Case cases[] = {
      {512 * 1024, "api error: stop here"},
      {broker::kMaxResponseHeaderBytes, "server response headers exceeded 1048576 bytes"},
  };
  for (const auto& c : cases) {
    OneShotServer server([&](int connection) {
      sendAll(connection, "HTTP/1.1 200 OK\r\nX-Large: " + std::string(c.fieldSize, 'a') +
                              "\r\nContent-Length: " + std::to_string(kAnswer.size()) + "\r\n\r\n" +
                              std::string(kAnswer));
    });
    const auto result = broker::callBroker(configFor(server), "/v1/dns/provision", std::nullopt);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_TRUE(result.error->message().ends_with(c.want)) << result.error->message();
  }
}

}  // namespace
