// HTTP/1.1 exchanges over TCP or TLS, all under one deadline.
//
// A Transport serves one broker call. Its deadline covers everything it does, for
// every request it sends: name resolution, connecting, the TLS handshake, writing,
// waiting for the response headers and reading the body. Each request goes over a
// fresh connection, which is closed before the next request, when its body has been
// read (or abandoned) and when the Transport is destroyed. Nothing is sent but the
// request given: no proxy is ever used. Everything runs on the calling thread.
//
// Errors carry the cause only ("dial tcp 127.0.0.1:1: connect: connection refused");
// the caller names the URL. When the deadline expires before the response headers
// have arrived, the cause is exactly kTimeoutCause, with code timeout.
//
// Over TLS the peer's certificate chain must lead to a trusted root and the leaf must
// name the URL's host (see expectPeer): for an IP literal the address itself, without
// any zone ("fe80::1%eth0" is checked as fe80::1). Trusted roots come from SSL_CERT_FILE and
// SSL_CERT_DIR (a list separated by ':') when set, else from the platform's store,
// whose hashed directory is searched per certificate on demand. A trust file that
// is not a regular file (a FIFO, a directory) fails the request, as does any failure
// to set verification up; both before any connection is made. A file in a hashed
// directory that is not a regular file is passed over: nothing here ever waits on a
// FIFO.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "broker/http_wire.h"
#include "broker/request_url.h"
#include "broker/trust.h"

struct ssl_st;  // OpenSSL's SSL

namespace broker {

inline constexpr std::string_view kTimeoutCause =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";

// The moment an exchange gives up, or none.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `timeout` after `now`. A timeout <= 0, or one so long that the moment cannot be
  // represented, means no limit (never a moment that wraps into the past).
  static Deadline after(std::chrono::nanoseconds timeout, Clock::time_point now);

  bool unlimited() const { return unlimited_; }
  Clock::time_point at() const { return at_; }

 private:
  bool unlimited_ = true;
  Clock::time_point at_ = Clock::time_point::max();
};

// Sets up `ssl`, a TLS client connection not yet started, for the host `hostName`
// (decoded, as RequestURL holds it): the server name it sends and, with `verify`, the
// name or address that the peer's certificate must hold. A name goes without its final
// dot in both (withoutFinalDot); an address sends no server name and is checked without
// its zone. Only the certificate's subjectAltName counts, never the subject's common
// name, and a wildcard must be a whole label: "*.b.test" names a.b.test,
// "f*.b.test" names nothing.
std::optional<base::Error> expectPeer(ssl_st* ssl, std::string_view hostName, bool verify);

// How reading a body ended.
struct BodyEnd {
  bool complete = false;  // the body was read to its proper end
  // Set, with code outOfMemory, when an allocation failed: the early end is then not
  // the broker's doing. Nothing else that ends a body is an error.
  std::optional<base::Error> failure;

  // As `complete`, implicitly: a caller that only asks whether the body came whole
  // takes it as a bool.
  operator bool() const { return complete; }
};

struct ResponseHead {
  int status = 0;
  std::string location;  // the first Location field; empty when there is none
  bool gzip = false;     // Content-Encoding is "gzip" in any letter case
};

class Transport {
 public:
  Transport(Deadline deadline, bool insecureSkipVerify, TrustSettings trust);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Connects to the URL's host (TLS for "https"), sends `request` and reads up to
  // the headers of the first response that is not interim (1xx other than 101).
  // The URL must have scheme "http" or "https" and a host. A request that
  // requestHead refuses, and a TLS set-up that fails, fail before connecting. On
  // failure the connection is closed. Every failure is returned: a passed deadline with
  // code timeout, a failed allocation (in the C++ runtime or in OpenSSL) as the error
  // "out of memory" with code outOfMemory.
  base::Result<ResponseHead> roundTrip(const RequestURL& url, const OutgoingRequest& request);

  // Reads the body of the response that roundTrip returned, handing each piece to
  // `sink` until the sink returns false or the body ends, then closes the connection.
  // Whatever breaks (deadline, reset, bad framing) just ends the body; only a failed
  // allocation is a failure.
  BodyEnd readBody(const std::function<bool(std::string_view)>& sink);

  // Closes the connection, if any, without reading further.
  void closeConnection();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace broker
