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
// have arrived, the cause is exactly kTimeoutCause.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "broker/request_url.h"

namespace broker {

inline constexpr std::string_view kTimeoutCause =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";

// Response headers larger than this (per response) end the exchange.
inline constexpr std::size_t kMaxResponseHeaderBytes = 1 << 20;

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

struct OutgoingRequest {
  std::string method;  // "POST" or "GET"
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // sent in this order, as given
  std::string body;                                         // sent as it is
};

struct ResponseHead {
  int status = 0;
  std::string location;  // the first Location field; empty when there is none
  bool gzip = false;     // Content-Encoding is "gzip" in any letter case
};

class Transport {
 public:
  Transport(Deadline deadline, bool insecureSkipVerify);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Connects to the URL's host (TLS for "https"), sends `request` and reads up to
  // the headers of the first response that is not interim (1xx other than 101).
  // The URL must have scheme "http" or "https" and a host. On failure the connection
  // is closed.
  base::Result<ResponseHead> roundTrip(const RequestURL& url, const OutgoingRequest& request);

  // Reads the body of the response that roundTrip returned, handing each piece to
  // `sink` until the sink returns false or the body ends, then closes the connection.
  // Whatever breaks (deadline, reset, bad framing) just ends the body. Returns true
  // when the body was read to its proper end.
  bool readBody(const std::function<bool(std::string_view)>& sink);

  // Closes the connection, if any, without reading further.
  void closeConnection();

  // True once an allocation failed in the exchange (in the C++ runtime or in
  // OpenSSL): the failure that roundTrip reported, or the early end of a body, is then
  // not the broker's doing.
  bool outOfMemory() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace broker
