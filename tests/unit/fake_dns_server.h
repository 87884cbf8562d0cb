// A small scripted DNS server for tests: UDP and TCP on one loopback port, answering
// each question with what the test's handler says. It runs on a thread of its own
// until the object goes away, so that the code under test can run its own event loop
// on the test's thread. Built on Asio, so it runs wherever the tool does.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct DNSQuestion {
  std::string name;  // lower case, no final dot
  int type = 0;
  bool recursionDesired = false;
  bool additional = false;  // the query has an additional record (EDNS's OPT)
  int ednsSize = 0;         // the UDP payload size of the query's OPT record; 0 for none
  bool tcp = false;
  int count = 0;  // 1 for the first time this server is asked this name and type
};

struct DNSRecord {
  std::string owner;
  int type = 0;
  std::string rdata;  // encoded
};

struct DNSAnswer {
  int rcode = 0;
  bool drop = false;                   // no reply at all: the asker times out
  bool truncate = false;               // over UDP: an empty reply with TC set
  bool udpOnly = false;                // over TCP: no reply, the connection closes
  std::chrono::milliseconds delay{0};  // before the reply; the server answers no one else
  std::vector<DNSRecord> records;
};

inline std::string encodeName(const std::string& name) {
  std::string out;
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<char>(dot - start));
    out.append(name, start, dot - start);
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

// TXT data of one record made of these character-strings.
inline std::string txtData(const std::vector<std::string>& strings) {
  std::string out;
  for (const std::string& s : strings) {
    out.push_back(static_cast<char>(s.size()));
    out += s;
  }
  return out;
}

inline std::string aData(const std::string& address) {
  const auto bytes = boost::asio::ip::make_address_v4(address).to_bytes();
  return std::string(bytes.begin(), bytes.end());
}

inline std::string soaData(const std::string& zone) {
  std::string out = encodeName("ns1." + zone) + encodeName("hostmaster." + zone);
  out += std::string("\0\0\0\1\0\0\x0e\x10\0\0\x07\x08\0\x09\x3a\x80\0\0\0\x3c", 20);
  return out;
}

class FakeDNSServer {
 public:
  using Handler = std::function<DNSAnswer(const DNSQuestion&)>;

  // Listens on `address` at `port` (0: a free port, the same for UDP and TCP).
  explicit FakeDNSServer(Handler handler, const std::string& address = "127.0.0.1",
                         std::uint16_t port = 0)
      : handler_(std::move(handler)), udp_(io_), tcp_(io_) {
    const auto ip = boost::asio::ip::make_address(address);
    // The TCP port must match the UDP one; a free UDP port may be taken for TCP.
    for (int attempt = 0; attempt < 20; ++attempt) {
      boost::system::error_code ec;
      udp_.open(ip.is_v4() ? boost::asio::ip::udp::v4() : boost::asio::ip::udp::v6());
      udp_.bind({ip, port}, ec);
      if (ec) {
        udp_.close();
        continue;
      }
      const std::uint16_t chosen = udp_.local_endpoint().port();
      tcp_.open(ip.is_v4() ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6());
      tcp_.set_option(boost::asio::socket_base::reuse_address(true));
      tcp_.bind({ip, chosen}, ec);
      if (!ec) tcp_.listen(8, ec);
      if (!ec) {
        port_ = chosen;
        break;
      }
      tcp_.close();
      udp_.close();
    }
    if (port_ == 0) return;
    receive();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~FakeDNSServer() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  FakeDNSServer(const FakeDNSServer&) = delete;
  FakeDNSServer& operator=(const FakeDNSServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Every question asked so far.
  std::vector<DNSQuestion> questions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return questions_;
  }

 private:
  // The reply to `query`, or empty for none.
  std::string respond(const std::string& query, bool tcp) {
    if (query.size() < 12) return {};
    std::size_t at = 12;
    std::string name;
    while (at < query.size() && query[at] != 0) {
      const std::size_t len = static_cast<unsigned char>(query[at]);
      if (!name.empty()) name.push_back('.');
      for (std::size_t i = 1; i <= len && at + i < query.size(); ++i) {
        const char c = query[at + i];
        name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      }
      at += len + 1;
    }
    at += 1;
    if (at + 4 > query.size()) return {};
    DNSQuestion q;
    q.name = name;
    q.type =
        (static_cast<unsigned char>(query[at]) << 8) | static_cast<unsigned char>(query[at + 1]);
    q.recursionDesired = (query[2] & 1) != 0;
    q.additional = query[10] != 0 || query[11] != 0;
    // The OPT record, when it comes first: the root name, type 41, the size as its class.
    const std::size_t opt = at + 4;
    if (q.additional && opt + 5 <= query.size() && query[opt] == 0 && query[opt + 1] == 0 &&
        query[opt + 2] == 41) {
      q.ednsSize = (static_cast<unsigned char>(query[opt + 3]) << 8) |
                   static_cast<unsigned char>(query[opt + 4]);
    }
    q.tcp = tcp;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      q.count = ++counts_[{q.name, q.type}];
      questions_.push_back(q);
    }
    const DNSAnswer answer = handler_(q);
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    if (answer.drop || (tcp && answer.udpOnly)) return {};
    const std::string whole = reply(query, at, answer, answer.truncate && !tcp);
    // Over UDP, as a server does: an answer larger than the asker takes (512 bytes
    // without EDNS) goes out truncated.
    const std::size_t room = q.ednsSize > 512 ? static_cast<std::size_t>(q.ednsSize) : 512;
    if (!tcp && whole.size() > room) return reply(query, at, answer, true);
    return whole;
  }

  // The reply to `query`, whose question ends at `at`, with `answer`'s records, or
  // truncated without them.
  static std::string reply(const std::string& query, std::size_t at, const DNSAnswer& answer,
                           bool truncate) {
    std::string out = query.substr(0, 2);
    out.push_back(static_cast<char>(0x84 | (truncate ? 0x02 : 0) | (query[2] & 1)));  // QR AA
    out.push_back(static_cast<char>(0x80 | (answer.rcode & 0x0f)));                   // RA
    const std::size_t count = truncate ? 0 : answer.records.size();
    out += std::string("\0\1", 2);
    out.push_back(static_cast<char>(count >> 8));
    out.push_back(static_cast<char>(count & 0xff));
    out += std::string(4, '\0');
    out += query.substr(12, at + 4 - 12);
    for (std::size_t i = 0; i < count; ++i) {
      const DNSRecord& r = answer.records[i];
      out += encodeName(r.owner);
      out.push_back(static_cast<char>(r.type >> 8));
      out.push_back(static_cast<char>(r.type & 0xff));
      out += std::string("\0\1\0\0\0\x3c", 6);  // IN, TTL 60
      out.push_back(static_cast<char>(r.rdata.size() >> 8));
      out.push_back(static_cast<char>(r.rdata.size() & 0xff));
      out += r.rdata;
    }
    return out;
  }

  void receive() {
    udp_.async_receive_from(boost::asio::buffer(buffer_), peer_,
                            [this](const boost::system::error_code& ec, std::size_t n) {
                              if (ec) return;
                              const std::string reply =
                                  respond(std::string(buffer_.data(), n), false);
                              boost::system::error_code ignored;
                              if (!reply.empty()) {
                                udp_.send_to(boost::asio::buffer(reply), peer_, 0, ignored);
                              }
                              receive();
                            });
  }

  void accept() {
    tcp_.async_accept(
        [this](const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket) {
          if (ec) return;
          serve(std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket)));
          accept();
        });
  }

  // Questions on one TCP connection, each with its two-byte length, until it closes.
  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket) {
    auto length = std::make_shared<std::array<unsigned char, 2>>();
    boost::asio::async_read(
        *socket, boost::asio::buffer(*length),
        [this, socket, length](const boost::system::error_code& ec, std::size_t) {
          if (ec) return;
          auto body = std::make_shared<std::string>(((*length)[0] << 8) | (*length)[1], '\0');
          boost::asio::async_read(
              *socket, boost::asio::buffer(*body),
              [this, socket, body](const boost::system::error_code& ec2, std::size_t) {
                if (ec2) return;
                const std::string reply = respond(*body, true);
                if (reply.empty()) return;
                std::string framed;
                framed.push_back(static_cast<char>(reply.size() >> 8));
                framed.push_back(static_cast<char>(reply.size() & 0xff));
                framed += reply;
                boost::system::error_code ignored;
                boost::asio::write(*socket, boost::asio::buffer(framed), ignored);
                serve(socket);
              });
        });
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket udp_;
  boost::asio::ip::tcp::acceptor tcp_;
  boost::asio::ip::udp::endpoint peer_;
  std::array<char, 4096> buffer_{};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, int>, int> counts_;
  std::vector<DNSQuestion> questions_;
};

}  // namespace testing_support
