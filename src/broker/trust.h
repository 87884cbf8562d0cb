// The trusted roots of the broker exchange's TLS context.
//
// SSL_CERT_FILE and SSL_CERT_DIR name them, as for every OpenSSL-based tool: the file
// is read whole, the directories (a list) are searched per certificate on demand.
// With neither set, the platform's own roots apply (platform::systemTrustedRoots).
// Only regular files are ever read: a FIFO or device in their place never holds the
// run up. A file that is missing or does not parse adds no roots, as for OpenSSL; a
// trust file that is not a regular file is an error.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace broker {

// The values of SSL_CERT_FILE and SSL_CERT_DIR, empty when unset.
struct TrustSettings {
  std::string certFile;
  std::string certDir;
};

class TrustedRoots {
 public:
  TrustedRoots();
  ~TrustedRoots();
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

  // Makes `context` verify peers against the roots. The context refers to this
  // object, which must outlive it, and so must `deadline` (nullptr: no bound), which
  // bounds what a platform verifier may fetch. Fails with the cause when the roots
  // cannot be set up.
  std::optional<base::Error> install(ssl_ctx_st* context, const TrustSettings& settings,
                                     const std::chrono::steady_clock::time_point* deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The reason OpenSSL gives for its latest failure, after ": ", or nothing. Empties
// OpenSSL's error queue either way.
std::string opensslCause();

}  // namespace broker
