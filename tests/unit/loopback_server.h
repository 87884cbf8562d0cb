// A one-connection HTTP server on 127.0.0.1 for tests that need a live broker: it
// accepts one connection, reads one request (headers, then Content-Length bytes of
// body), hands the connection to the test's `answer`, and closes it. Every wait is
// bounded, so the thread always ends on its own. Built on Asio, so it runs wherever
// the tool does.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "settings/config.h"

namespace testing_support {

// The server's side of the one connection.
class LoopbackConnection {
 public:
  LoopbackConnection(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket)
      : io_(io), socket_(socket) {}

  // Sends all of `data`; false once the peer is gone or after the time limit.
  bool send(std::string_view data) {
    std::optional<boost::system::error_code> outcome;
    boost::asio::async_write(
        socket_, boost::asio::buffer(data.data(), data.size()),
        [&](const boost::system::error_code& ec, std::size_t) { outcome = ec; });
    runUntil(outcome);
    if (!outcome) {
      boost::system::error_code ignored;
      socket_.close(ignored);
      return false;
    }
    if (*outcome) {
      peerLeft_ = *outcome == boost::asio::error::broken_pipe ||
                  *outcome == boost::asio::error::connection_reset ||
                  *outcome == boost::asio::error::connection_aborted;
      return false;
    }
    return true;
  }

  // True when the last failed send found the client gone (it closed or reset).
  bool peerLeft() const { return peerLeft_; }

  // The request as received: head and body.
  const std::string& request() const { return request_; }

  // Runs the server's event loop until `outcome` is set, for 10 seconds at most; an
  // operation still pending then is cancelled.
  template <class Outcome>
  void runUntil(const std::optional<Outcome>& outcome) {
    io_.restart();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!outcome && std::chrono::steady_clock::now() < limit) {
      if (io_.run_one_until(limit) == 0) break;
    }
    if (!outcome) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      io_.restart();
      io_.poll();
    }
  }

  friend class LoopbackServer;

 private:
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::socket& socket_;
  bool peerLeft_ = false;
  std::string request_;
};

class LoopbackServer {
 public:
  using Answer = std::function<void(LoopbackConnection&)>;

  explicit LoopbackServer(Answer answer)
      : answer_(std::move(answer)), acceptor_(io_), socket_(io_) {
    namespace ip = boost::asio::ip;
    boost::system::error_code ec;
    acceptor_.open(ip::tcp::v4(), ec);
    if (!ec) acceptor_.bind(ip::tcp::endpoint(ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor_.listen(1, ec);
    if (ec) return;
    port_ = acceptor_.local_endpoint(ec).port();
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackServer() { waitUntilDone(); }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool listening() const { return port_ != 0; }

  // Waits until the connection has been served (bounded by the server's own limits).
  void waitUntilDone() {
    if (thread_.joinable()) thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The request received; valid after waitUntilDone().
  const std::string& request() const { return request_; }

 private:
  void serve() {
    LoopbackConnection connection(io_, socket_);
    std::optional<boost::system::error_code> accepted;
    acceptor_.async_accept(socket_, [&](const boost::system::error_code& ec) { accepted = ec; });
    connection.runUntil(accepted);
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (!accepted || *accepted) return;
    readRequest(connection);
    request_ = connection.request_;
    answer_(connection);
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // The head up to its blank line, then as many body bytes as Content-Length says.
  void readRequest(LoopbackConnection& connection) {
    std::string& request = connection.request_;
    std::optional<boost::system::error_code> read;
    boost::asio::async_read_until(
        socket_, boost::asio::dynamic_buffer(request, std::size_t{1} << 20), "\r\n\r\n",
        [&](const boost::system::error_code& ec, std::size_t) { read = ec; });
    connection.runUntil(read);
    const std::size_t headEnd = request.find("\r\n\r\n");
    if (!read || *read || headEnd == std::string::npos) return;
    const std::size_t lengthAt = request.find("Content-Length: ");
    const std::size_t bodyLength = lengthAt == std::string::npos || lengthAt > headEnd
                                       ? 0
                                       : std::stoul(request.substr(lengthAt + 16));
    const std::size_t have = request.size() - headEnd - 4;
    if (have >= bodyLength) return;
    std::optional<boost::system::error_code> body;
    boost::asio::async_read(socket_, boost::asio::dynamic_buffer(request),
                            boost::asio::transfer_exactly(bodyLength - have),
                            [&](const boost::system::error_code& ec, std::size_t) { body = ec; });
    connection.runUntil(body);
  }

  Answer answer_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket socket_;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

// The settings of a run against `server`, with a time limit no test reaches.
inline settings::Config configFor(const LoopbackServer& server) {
  settings::Config cfg;
  cfg.BrokerURL = server.url();
  cfg.APIKey = "test-key";
  cfg.Timeout = std::chrono::seconds(120);
  return cfg;
}

// What a server that keeps sending saw: how much it sent, and whether the client
// closed before the server ran out of bytes to send.
struct FillerReport {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> clientLeft{false};
};

constexpr std::uint64_t kFillerLimit = std::uint64_t{1} << 30;  // 1 GiB, then the server stops

// Sends `fill` in 64 KiB pieces until the client leaves or kFillerLimit is reached.
inline void sendFillerUntilPeerLeaves(LoopbackConnection& connection, char fill,
                                      FillerReport& report) {
  const std::string filler(64 * 1024, fill);
  while (report.sent < kFillerLimit) {
    if (!connection.send(filler)) {
      report.clientLeft = connection.peerLeft();
      return;
    }
    report.sent += filler.size();
  }
}

}  // namespace testing_support
