// The c-ares calls of the propagation check whose form depends on the c-ares version:
// Debian 12's 1.18 and the 1.34 of the release and Windows builds. Every version check
// lives here, so that the check itself reads the same for both.
#pragma once

#include <ares.h>

namespace dnscheck::cares {

// Gets a query's outcome: an ARES_ status and the reply's bytes (null when none).
using ReplyCallback = void (*)(void* arg, int status, const unsigned char* reply, int length);

// Options that keep a channel asking the way c-ares 1.18 asked, on every version.
inline void pinBehaviour(ares_options& options, int& mask) {
#if ARES_VERSION >= 0x011700
  // From 1.23 a query cache can answer a repeated question without asking the server,
  // and from 1.31 it is on by default. The check asks the same question each round, and
  // a cached answer arrives inside the send, where it reads as an address out of reach.
  mask |= ARES_OPT_QUERY_CACHE;
  options.qcache_max_ttl = 0;
#endif
#if ARES_VERSION >= 0x011d00
  // From 1.29 c-ares sends a copy of some queries to a server that failed before, to see
  // whether it is back; 1.18 sent each query only where its failover took it.
  mask |= ARES_OPT_SERVER_FAILOVER;
  options.server_failover_opts.retry_chance = 0;
  options.server_failover_opts.retry_delay = 0;
#endif
  // EDNS(0) with a 1232-byte UDP buffer on every version: 1.18 sent no OPT record unless
  // asked, 1.34 sends one unless flags are given. An answer up to that size then comes
  // whole over UDP, also from a server that does not answer over TCP; a larger one is
  // truncated and asked again over TCP, as before. 1.34 also puts a client cookie
  // (RFC 7873) in the OPT record, which no option turns off; a server that answers
  // without one is taken at its word, as with 1.18.
  options.flags |= ARES_FLAG_EDNS;
  mask |= ARES_OPT_EDNSPSZ;
  options.ednspsz = 1232;
}

namespace detail {

struct Forward {
  ReplyCallback callback;
  void* arg;
};

#if ARES_VERSION >= 0x011c00
// The reply written back into its bytes, as 1.34's own ares_query does; a reply that
// c-ares cannot write again (a record owner outside the host name characters) ends
// with the status of the write.
inline void forward(void* arg, ares_status_t status, size_t /*timeouts*/,
                    const ares_dns_record_t* reply) {
  const Forward to = *static_cast<Forward*>(arg);
  delete static_cast<Forward*>(arg);
  unsigned char* bytes = nullptr;
  size_t length = 0;
  int result = status;
  if (reply != nullptr) {
    const ares_status_t written = ares_dns_write(reply, &bytes, &length);
    if (written != ARES_SUCCESS) result = written;
  }
  to.callback(to.arg, result, bytes, static_cast<int>(length));
  ares_free_string(bytes);
}
#else
inline void forward(void* arg, int status, int /*timeouts*/, unsigned char* reply, int length) {
  const Forward to = *static_cast<Forward*>(arg);
  delete static_cast<Forward*>(arg);
  to.callback(to.arg, status, reply, length);
}
#endif

}  // namespace detail

// Sends one query of class IN; `callback` runs exactly once, possibly before this
// returns (a send that fails at once).
inline void query(ares_channel channel, const char* name, int type, ReplyCallback callback,
                  void* arg) {
  auto* forward = new detail::Forward{callback, arg};
#if ARES_VERSION >= 0x011c00
  // c-ares 1.28 brought the query that hands over the parsed reply, and deprecated this.
  ares_query_dnsrec(channel, name, ARES_CLASS_IN, static_cast<ares_dns_rec_type_t>(type),
                    &detail::forward, forward, nullptr);
#else
  ares_query(channel, name, 1 /* class IN */, type, &detail::forward, forward);
#endif
}

}  // namespace dnscheck::cares
