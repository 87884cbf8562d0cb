#include "broker/transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <new>
#include <optional>
#include <string_view>

#include "broker/framing.h"
#include "broker/http_wire.h"
#include "broker/trust.h"
#include "text/quote.h"

namespace broker {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

Deadline Deadline::after(std::chrono::nanoseconds timeout, Clock::time_point now) {
  Deadline deadline;
  if (timeout <= std::chrono::nanoseconds::zero()) return deadline;
  const auto room = Clock::time_point::max() - now;
  const auto wait = std::chrono::ceil<Clock::duration>(timeout);
  if (wait >= room) return deadline;  // later than any moment the clock can name
  deadline.unlimited_ = false;
  deadline.at_ = now + wait;
  return deadline;
}

namespace {

// The most bytes of a body asked of the connection at once.
constexpr std::size_t kBodyReadBytes = std::size_t{64} * 1024;

// An error's text the way Unix tools word it ("connection refused").
std::string describe(const error_code& ec) {
  if (ec == asio::error::host_not_found) return "no such host";
  if (ec == asio::error::host_not_found_try_again) return "temporary failure in name resolution";
  std::string text = ec.message();
  if (!text.empty() && ec.category() == boost::system::system_category() && text[0] >= 'A' &&
      text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

// The error of an exchange whose deadline has passed.
base::Error timedOut() { return base::Error(std::string(kTimeoutCause), base::ErrorCode::timeout); }

// OpenSSL reports a failed allocation through its error queue, which Asio turns into
// an error code of its SSL category.
bool isOpenSSLOutOfMemory(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == ERR_R_MALLOC_FAILURE;
}

bool isEndOfStream(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == ssl::error::stream_truncated;
}

std::string headerReadCause(const error_code& ec) {
  if (ec == http::error::header_limit) {
    return "server response headers exceeded " + std::to_string(kMaxResponseHeaderBytes) + " bytes";
  }
  if (isEndOfStream(ec)) return "server closed the connection before the response headers (EOF)";
  if (ec == http::error::partial_message) {
    return "server closed the connection in the middle of the response headers (unexpected EOF)";
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return "malformed HTTP response: " + ec.message();
  }
  return "read: " + describe(ec);
}

// Keeps of a response what the exchange needs, instead of storing every field
// (Beast's own field store refuses values over 64 KiB; a header section may hold
// up to kMaxResponseHeaderBytes): the status, the first Location and
// Content-Encoding fields, what frames the body, and the body bytes received since
// they were last taken.
class ResponseReader final : public http::basic_parser<false> {
 public:
  ResponseReader() {
    header_limit(static_cast<std::uint32_t>(kMaxResponseHeaderBytes));
    body_limit(boost::none);
  }

  int status = 0;
  std::optional<std::string> location;
  std::optional<std::string> contentEncoding;
  // Every Transfer-Encoding line of the header, in order, and whether a
  // Content-Length line came with them: trailer fields do not count.
  std::vector<std::string> transferEncodings;
  bool contentLength = false;
  // Why the header's framing is refused, once it is.
  std::optional<std::string> framingFault;
  std::string body;

  // The cause for a header whose Transfer-Encoding cannot be taken (see
  // transferEncodingFault).
  std::string describeFramingFault(const std::optional<std::string>& refusedLine) const {
    return transferEncodingFault(transferEncodings, refusedLine, contentLength);
  }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, error_code&) override { status = code; }
  void on_field_impl(http::field name, beast::string_view, beast::string_view value,
                     error_code&) override {
    if (headerDone_) return;
    if (name == http::field::location && !location) location = std::string(value);
    if (name == http::field::content_encoding && !contentEncoding) {
      contentEncoding = std::string(value);
    }
    if (name == http::field::transfer_encoding) transferEncodings.emplace_back(value);
    if (name == http::field::content_length) contentLength = true;
  }
  void on_header_impl(error_code& ec) override {
    headerDone_ = true;
    if (transferEncodings.empty()) return;
    // Beast looks at the last line only; the lines are one list together. The
    // parser's own verdict must agree, or the body would be framed another way.
    if (contentLength || !chunkedIsTheOnlyCoding(joinFieldLines(transferEncodings)) || !chunked()) {
      framingFault = describeFramingFault(std::nullopt);
      ec = http::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view data, error_code&) override { return keep(data); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code&) override {
    return keep(data);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t keep(beast::string_view data) {
    body.append(data.data(), data.size());
    return data.size();
  }

  bool headerDone_ = false;
};

}  // namespace

std::optional<base::Error> expectPeer(ssl_st* ssl, std::string_view hostName, bool verify) {
  const std::optional<asio::ip::address> address = ipLiteral(hostName);
  // RFC 6066 names the host without the final dot of an absolute name.
  const std::string name(withoutFinalDot(hostName));
  if (!address && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return base::Error("tls: cannot set the server name " + text::quote(name) + opensslCause());
  }
  if (!verify) return std::nullopt;
  X509_VERIFY_PARAM* checks = SSL_get0_param(ssl);
  // As RFC 9110 and RFC 9525 say, and as publicly trusted certificates are made: the
  // subjectAltName alone names the host (never the subject's common name), and a
  // wildcard stands for a whole label.
  X509_VERIFY_PARAM_set_hostflags(
      checks, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int checkSet = 0;
  if (!address) {
    // With its length: a name holding a NUL byte is refused, not cut short.
    checkSet = X509_VERIFY_PARAM_set1_host(checks, name.data(), name.size());
  } else if (address->is_v4()) {
    const auto bytes = address->to_v4().to_bytes();
    checkSet = X509_VERIFY_PARAM_set1_ip(checks, bytes.data(), bytes.size());
  } else {
    // The address alone: a zone ("%eth0") only says which interface leads to it.
    const auto bytes = address->to_v6().to_bytes();
    checkSet = X509_VERIFY_PARAM_set1_ip(checks, bytes.data(), bytes.size());
  }
  if (checkSet != 1) {
    return base::Error("tls: cannot check the certificate against " + text::quote(name) +
                       opensslCause());
  }
  return std::nullopt;
}

struct Transport::Impl {
  Impl(Deadline deadline, bool insecure, TrustSettings trust)
      : io(std::make_unique<asio::io_context>()),
        keepRunning(asio::make_work_guard(*io)),
        timer(*io),
        resolver(*io),
        deadline(deadline),
        insecureSkipVerify(insecure),
        trustSettings(std::move(trust)),
        deadlineAt(deadline.at()) {
    if (!deadline.unlimited()) {
      timer.expires_at(deadline.at());
      timer.async_wait([this](const error_code& ec) {
        if (!ec) onDeadline();
      });
    }
  }

  ~Impl() {
    // A name lookup cannot be interrupted; destroying the event loop would wait for
    // it. Leave the loop to the lookup instead: nothing will run it again.
    if (lookupPending) (void)io.release();
  }

  void onDeadline() {
    expired = true;
    resolver.cancel();
    closeSocket();
  }

  bool deadlinePassed() {
    if (!expired && !deadline.unlimited() && Deadline::Clock::now() >= deadline.at()) {
      onDeadline();
    }
    return expired;
  }

  void closeSocket() {
    error_code ignored;
    if (tls) tls->next_layer().close(ignored);
    if (socket) socket->close(ignored);
  }

  void closeConnection() {
    closeSocket();
    tls.reset();
    socket.reset();
    reader.reset();
    buffer.consume(buffer.size());
  }

  // Starts an asynchronous operation with a completion handler and runs the event
  // loop until it completes. With `abandonOnDeadline`, it stops waiting once the
  // deadline expires even if the operation has not completed (a name lookup).
  template <class Initiate>
  error_code run(Initiate&& initiate, bool abandonOnDeadline = false) {
    auto outcome = std::make_shared<std::optional<error_code>>();
    initiate([outcome](const error_code& ec, auto&&...) { *outcome = ec; });
    while (!*outcome && !(abandonOnDeadline && expired)) {
      if (io->run_one() == 0) {
        io->restart();
        *outcome = asio::error::operation_aborted;  // nothing left to run: cannot happen
      }
    }
    if (*outcome && isOpenSSLOutOfMemory(**outcome)) allocationFailed = true;
    return outcome->value_or(asio::error::timed_out);
  }

  template <class Action>
  auto withStream(Action&& action) {
    if (tls) return action(*tls);
    return action(*socket);
  }

  base::Result<std::vector<tcp::endpoint>> resolve(const RequestURL& url, unsigned short port) {
    if (const auto literal = ipLiteral(url.hostName)) {
      // The zone of a link-local address picks the interface that leads to it.
      error_code noZone;
      const auto scoped = asio::ip::make_address(url.hostName, noZone);
      return std::vector<tcp::endpoint>{tcp::endpoint(noZone ? *literal : scoped, port)};
    }
    error_code ec;

    // Shared with the handler, which may outlive this call when the lookup is
    // abandoned at the deadline.
    auto results = std::make_shared<tcp::resolver::results_type>();
    lookupPending = true;
    ec = run(
        [&](auto handler) {
          resolver.async_resolve(
              url.hostName, std::to_string(port), tcp::resolver::numeric_service,
              [this, results, handler](const error_code& ec, tcp::resolver::results_type found) {
                lookupPending = false;
                *results = std::move(found);
                handler(ec);
              });
        },
        true);
    if (expired) return timedOut();
    if (ec) return base::Error("dial tcp: lookup " + url.hostName + ": " + describe(ec));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : *results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty())
      return base::Error("dial tcp: lookup " + url.hostName + ": no such host");
    return endpoints;
  }

  // Connects `target` to the addresses in turn; the first failure is the one
  // reported.
  std::optional<base::Error> connect(const std::vector<tcp::endpoint>& endpoints,
                                     tcp::socket& target) {
    std::optional<base::Error> firstFailure;
    for (const auto& endpoint : endpoints) {
      if (deadlinePassed()) return timedOut();
      const error_code ec =
          run([&](auto handler) { target.async_connect(endpoint, std::move(handler)); });
      if (expired) return timedOut();
      if (!ec) return std::nullopt;
      if (!firstFailure) {
        firstFailure =
            base::Error("dial tcp " + endpointText(endpoint) + ": connect: " + describe(ec));
      }
      error_code ignored;
      target.close(ignored);
    }
    return firstFailure;
  }

  std::optional<base::Error> makeTLSContext() {
    try {
      tlsContext.emplace(ssl::context::tls_client);
    } catch (const boost::system::system_error& e) {
      return base::Error("tls: cannot set up: " + e.code().message() + opensslCause());
    }
    // A floor that only rises, applied after any system configuration the context read:
    // at least TLS 1.2 and security level 2. A host that asks for more (TLS 1.3 only, a
    // higher level) keeps it.
    SSL_CTX* native = tlsContext->native_handle();
    // (Setting a known version cannot fail.)
    if (SSL_CTX_get_min_proto_version(native) < TLS1_2_VERSION) {  // 0: no minimum set
      SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    }
    if (SSL_CTX_get_security_level(native) < 2) SSL_CTX_set_security_level(native, 2);
    if (insecureSkipVerify) {
      tlsContext->set_verify_mode(ssl::verify_none);
      return std::nullopt;
    }
    if (auto failure = trustedRoots.install(tlsContext->native_handle(), trustSettings,
                                            deadline.unlimited() ? nullptr : &deadlineAt)) {
      tlsContext.reset();
      return failure;
    }
    tlsContext->set_verify_mode(ssl::verify_peer);
    return std::nullopt;
  }

  // Makes the TLS stream for a connection to `url`, with the server name to send and
  // the name or address that the certificate must hold. Nothing is connected yet.
  std::optional<base::Error> prepareTLS(const RequestURL& url) {
    if (!tlsContext) {
      if (auto failure = makeTLSContext()) return failure;
    }
    try {
      tls.emplace(*io, *tlsContext);
    } catch (const boost::system::system_error& e) {
      return base::Error("tls: cannot set up: " + e.code().message() + opensslCause());
    }
    return expectPeer(tls->native_handle(), url.hostName, !insecureSkipVerify);
  }

  std::optional<base::Error> handshake() {
    const error_code ec = run(
        [&](auto handler) { tls->async_handshake(ssl::stream_base::client, std::move(handler)); });
    // Not only `expired`: the certificate check may block the loop until the deadline and
    // then give up (the Windows chain engine), failing the handshake before the timer
    // has had its turn.
    if (deadlinePassed()) return timedOut();
    if (!ec) return std::nullopt;
    const long verdict = SSL_get_verify_result(tls->native_handle());
    if (!insecureSkipVerify && verdict != X509_V_OK) {
      return base::Error(std::string("tls: failed to verify certificate: ") +
                         X509_verify_cert_error_string(verdict));
    }
    return base::Error("tls: handshake failed: " + describe(ec));
  }

  std::optional<base::Error> send(const std::string& head, const std::string& body) {
    const std::array<asio::const_buffer, 2> wire{asio::buffer(head), asio::buffer(body)};
    if (deadlinePassed()) return timedOut();
    const error_code ec = withStream([&](auto& stream) {
      return run([&](auto handler) { asio::async_write(stream, wire, std::move(handler)); });
    });
    if (expired) return timedOut();
    if (ec) return base::Error("write: " + describe(ec));
    return std::nullopt;
  }

  base::Result<ResponseHead> receiveHead() {
    for (int interim = 0;; ++interim) {
      reader.emplace();
      if (deadlinePassed()) return timedOut();
      const error_code ec = withStream([&](auto& stream) {
        return run([&](auto handler) {
          http::async_read_header(stream, buffer, *reader, std::move(handler));
        });
      });
      if (expired) return timedOut();
      if (ec) {
        if (auto fault = framingFault(ec)) return base::Error("malformed HTTP response: " + *fault);
        return base::Error(headerReadCause(ec));
      }
      const int status = reader->status;
      if (status >= 100 && status <= 199 && status != 101) {
        if (interim + 1 > kMaxInterimResponses) {
          return base::Error("too many 1xx informational responses");
        }
        continue;
      }
      ResponseHead result;
      result.status = status;
      result.location = reader->location.value_or("");
      result.gzip = beast::iequals(reader->contentEncoding.value_or(""), "gzip");
      return result;
    }
  }

  // Why the header just refused cannot frame its body, when Transfer-Encoding is the
  // reason: a coding other than "chunked" alone, or one with Content-Length. The
  // parser refuses a second line after "chunked" or after Content-Length itself,
  // before the reader sees that line.
  std::optional<std::string> framingFault(const error_code& ec) {
    if (reader->framingFault) return reader->framingFault;
    if (ec == http::error::bad_transfer_encoding) {
      const auto* unparsed = static_cast<const char*>(buffer.data().data());
      return reader->describeFramingFault(
          refusedTransferEncoding(std::string_view(unparsed, buffer.size())));
    }
    if (ec == http::error::bad_content_length && !reader->transferEncodings.empty()) {
      reader->contentLength = true;
      return reader->describeFramingFault(std::nullopt);
    }
    return std::nullopt;
  }

  // Transport::roundTrip without its catching: on failure the caller closes the
  // connection.
  base::Result<ResponseHead> exchange(const RequestURL& url, const OutgoingRequest& request) {
    if (!url.portNumber) return base::Error("dial tcp: address " + url.port + ": invalid port");
    // The parser lets no such host through; this stands guard for the lookup, the
    // server name and every message, which must never see a control byte.
    if (std::any_of(url.hostName.begin(), url.hostName.end(), isControlByte)) {
      return base::Error("invalid control character in host " + text::quote(url.hostName));
    }
    // Everything that can be refused is refused before connecting.
    auto head = requestHead(request);
    if (!head) return head.error();
    if (url.scheme == "https") {
      if (auto failure = prepareTLS(url)) return *failure;
    } else {
      socket.emplace(*io);
    }
    auto endpoints = deadlinePassed() ? base::Result<std::vector<tcp::endpoint>>(timedOut())
                                      : resolve(url, *url.portNumber);
    if (!endpoints) return endpoints.error();
    tcp::socket& target = tls ? tls->next_layer() : *socket;
    if (auto failure = connect(endpoints.value(), target)) return *failure;
    if (tls) {
      if (auto failure = handshake()) return *failure;
    }
    if (auto failure = send(head.value(), request.body)) return *failure;
    return receiveHead();
  }

  enum class Fed { needMore, enough, broken };

  // Offers the parser the bytes it has not taken, a window at a time, and hands the
  // body bytes it gives to `sink` (so the reader holds no more than one window of
  // them). The windows keep a chunk-size line or a trailer section over its bound from
  // ever being buffered whole: its bytes are not asked for once a full window is
  // waiting.
  Fed feedParser(ChunkFeed& feed, const std::function<bool(std::string_view)>& sink) {
    while (!reader->is_done()) {
      const std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
      const std::size_t window = feed.window(pending);
      error_code ec;
      const std::size_t used =
          window == 0 ? 0 : reader->put(asio::const_buffer(pending.data(), window), ec);
      buffer.consume(used);
      if (!reader->body.empty()) {
        const bool wantsMore = sink(reader->body);
        reader->body.clear();
        if (!wantsMore) return Fed::enough;
      }
      if (window == 0) return Fed::needMore;
      if (ec && ec != http::error::need_more) return Fed::broken;
      if (used != 0) continue;
      if (window == buffer.size()) return Fed::needMore;
      if (!feed.widen(pending)) return Fed::broken;
    }
    return Fed::needMore;
  }

  bool readBody(const std::function<bool(std::string_view)>& sink) {
    if (!reader) return false;
    // Whatever the header's read brought in beyond the header is handed over first.
    if (!reader->body.empty()) {
      const bool wantsMore = sink(reader->body);
      reader->body.clear();
      if (!wantsMore) {
        closeConnection();
        return false;
      }
    }
    reader->eager(true);
    ChunkFeed feed;
    bool complete = false;
    for (;;) {
      const Fed fed = feedParser(feed, sink);
      if (fed == Fed::enough) break;
      if (reader->is_done()) {
        complete = true;
        break;
      }
      if (fed == Fed::broken || deadlinePassed()) break;
      std::size_t received = 0;
      const error_code ec = withStream([&](auto& stream) {
        return run([&](auto handler) {
          stream.async_read_some(buffer.prepare(kBodyReadBytes),
                                 [&received, handler](const error_code& ec, std::size_t n) {
                                   received = n;
                                   handler(ec);
                                 });
        });
      });
      buffer.commit(received);
      if (ec == asio::error::eof) {
        // A body that runs to the end of the connection ends here; any other is cut.
        error_code cut;
        reader->put_eof(cut);
        complete = !cut && reader->is_done();
        break;
      }
      // What arrived before a failure still counts.
      if (ec) {
        feedParser(feed, sink);
        complete = reader->is_done();
        break;
      }
    }
    closeConnection();
    return complete;
  }

  // Declared first: everything below uses it and must go before it.
  std::unique_ptr<asio::io_context> io;
  // Without it the loop stops itself whenever no operation is pending.
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning;
  asio::steady_timer timer;
  tcp::resolver resolver;
  const Deadline deadline;
  const bool insecureSkipVerify;
  bool expired = false;
  bool lookupPending = false;
  const TrustSettings trustSettings;
  const Deadline::Clock::time_point deadlineAt;  // the deadline's moment, for the roots
  TrustedRoots trustedRoots;                     // referred to by tlsContext: declared before it
  // An allocation failed (in OpenSSL, which only says so by an error code) in the
  // current roundTrip or readBody: whatever failed with it failed for want of memory.
  bool allocationFailed = false;
  std::optional<ssl::context> tlsContext;  // made for the first https request only
  std::optional<tcp::socket> socket;
  std::optional<ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buffer;
  std::optional<ResponseReader> reader;
};

Transport::Transport(Deadline deadline, bool insecureSkipVerify, TrustSettings trust)
    : impl_(std::make_unique<Impl>(deadline, insecureSkipVerify, std::move(trust))) {}

Transport::~Transport() = default;

base::Result<ResponseHead> Transport::roundTrip(const RequestURL& url,
                                                const OutgoingRequest& request) {
  Impl& impl = *impl_;
  impl.closeConnection();
  impl.allocationFailed = false;
  auto response = [&]() -> base::Result<ResponseHead> {
    try {
      return impl.exchange(url, request);
    } catch (const std::bad_alloc&) {
      impl.allocationFailed = true;
      return base::Error::outOfMemory();
    } catch (const boost::system::system_error& e) {
      // Asio throws when OpenSSL cannot set up a TLS context.
      if (isOpenSSLOutOfMemory(e.code())) impl.allocationFailed = true;
      return base::Error(e.what());
    } catch (const std::exception& e) {
      return base::Error(e.what());
    }
  }();
  if (response) return response;
  impl.closeConnection();
  if (impl.allocationFailed) return base::Error::outOfMemory();
  return response;
}

BodyEnd Transport::readBody(const std::function<bool(std::string_view)>& sink) {
  Impl& impl = *impl_;
  impl.allocationFailed = false;
  BodyEnd end;
  try {
    end.complete = impl.readBody(sink);
  } catch (const std::bad_alloc&) {
    impl.allocationFailed = true;
    impl.closeConnection();
  } catch (const std::exception&) {
    impl.closeConnection();
  }
  if (impl.allocationFailed) end.failure = base::Error::outOfMemory();
  return end;
}

void Transport::closeConnection() { impl_->closeConnection(); }

}  // namespace broker
