// The broker's certificate checked by the Windows chain engine: CertGetCertificateChain
// with the SSL policy decides on trust, OpenSSL on the name.
//
// The chain engine fetches missing intermediates and roots by itself (the AIA caIssuers
// URL of a certificate, Windows Update for roots), which a fresh Windows Server needs for
// many public roots. Those fetches take no deadline of ours: the retrieval timeout of the
// chain parameters applies to each URL afresh, and a server that accepts and never
// answers keeps the call waiting long past it. So the chain is built on a worker thread,
// the one thread of the tool besides the main one, and the verifying thread waits for it
// only until the deadline. A worker still blocked after that is left behind; it owns what
// it uses, and endProcess does not wait for it.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
// The chain parameters carry the URL retrieval timeout only in their extended form.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>
// Needs the types of windows.h.
#include <wincrypt.h>

// After the Windows headers: OpenSSL's own headers undefine the wincrypt.h macros that
// clash with its type names (X509_NAME and the like).
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <optional>

#include "platform/platform.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

struct StoreCloser {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
struct CertificateFreer {
  void operator()(PCCERT_CONTEXT certificate) const { CertFreeCertificateContext(certificate); }
};
struct ChainFreer {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using Store = std::unique_ptr<void, StoreCloser>;
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// Adds `certificate` to `store` in its DER form; the added context when `added` is set.
bool addCertificate(HCERTSTORE store, X509* certificate, Certificate* added) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  if (length <= 0) return false;
  PCCERT_CONTEXT context = nullptr;
  const BOOL ok = CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, static_cast<DWORD>(length),
      CERT_STORE_ADD_USE_EXISTING, added != nullptr ? &context : nullptr);
  OPENSSL_free(der);
  if (ok == 0) return false;
  if (added != nullptr) added->reset(context);
  return true;
}

// Milliseconds until `deadline`, at least 1 (0 would mean the system's default); 0
// when there is no deadline.
DWORD retrievalTimeout(const Clock::time_point* deadline) {
  if (deadline == nullptr) return 0;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left < 1) return 1;
  return static_cast<DWORD>(std::min<long long>(left, MAXDWORD));
}

// ---------------------------------------------------------------------------------
// Building the chain, on the worker or (without a deadline) on the calling thread

// One chain build: what the chain engine is asked and what it answers. The verifying
// thread and the worker each hold a reference; the last to let go frees it, so that a
// worker left behind at the deadline still owns the store and the leaf it works on.
struct ChainBuild {
  LONG references = 1;
  Store store;  // the leaf and the certificates the server sent besides it
  Certificate leaf;
  DWORD retrievalTimeout = 0;
  HANDLE done = nullptr;  // set by the worker when the results below are written
  // The results; read by the verifying thread only once `done` is set.
  Chain chain;
  bool policyChecked = false;
  CERT_CHAIN_POLICY_STATUS policyStatus{};

  ChainBuild() = default;
  ChainBuild(const ChainBuild&) = delete;
  ChainBuild& operator=(const ChainBuild&) = delete;
  ~ChainBuild() {
    if (done != nullptr) CloseHandle(done);
  }
};

struct BuildReleaser {
  void operator()(ChainBuild* build) const {
    if (InterlockedDecrement(&build->references) == 0) delete build;
  }
};
using BuildReference = std::unique_ptr<ChainBuild, BuildReleaser>;

// CertGetCertificateChain and the SSL policy check. May block in network fetches.
void buildChain(ChainBuild& build) {
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
  parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  // Per URL only, and not honoured by every fetch: the wait for the worker is what keeps
  // the deadline. This only lets a worker left behind give up some time. Revocation is
  // not checked, as OpenSSL does not by default: its lists would be fetches of their own.
  parameters.dwUrlRetrievalTimeout = build.retrievalTimeout;

  PCCERT_CHAIN_CONTEXT rawChain = nullptr;
  if (CertGetCertificateChain(nullptr, build.leaf.get(), nullptr, build.store.get(), &parameters,
                              CERT_CHAIN_CACHE_END_CERT, nullptr, &rawChain) == 0) {
    return;
  }
  build.chain.reset(rawChain);

  SSL_EXTRA_CERT_CHAIN_POLICY_PARA sslPolicy{};
  sslPolicy.cbSize = sizeof sslPolicy;
  sslPolicy.dwAuthType = AUTHTYPE_SERVER;
  // No server name: OpenSSL checks the name, by the same rules as on every platform.
  sslPolicy.pwszServerName = nullptr;
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &sslPolicy;
  build.policyStatus.cbSize = sizeof build.policyStatus;
  build.policyChecked = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, rawChain, &policy,
                                                         &build.policyStatus) != 0;
}

DWORD WINAPI chainWorker(void* argument) {
  const BuildReference build(static_cast<ChainBuild*>(argument));
  buildChain(*build);
  SetEvent(build->done);
  return 0;
}

enum class BuildOutcome { finished, deadlinePassed, notStarted };

// Builds the chain on a worker thread and waits for it until `deadline`.
BuildOutcome buildBefore(ChainBuild& build, Clock::time_point deadline) {
  build.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (build.done == nullptr) return BuildOutcome::notStarted;
  InterlockedIncrement(&build.references);  // the worker's
  const HANDLE thread = CreateThread(nullptr, 0, chainWorker, &build, 0, nullptr);
  if (thread == nullptr) {
    InterlockedDecrement(&build.references);
    return BuildOutcome::notStarted;
  }
  CloseHandle(thread);
  // Every round waits until the deadline as the clock saw it, rounded up to the next
  // millisecond: the rounds end once the clock has passed it (or the build is done).
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      return WaitForSingleObject(build.done, 0) == WAIT_OBJECT_0 ? BuildOutcome::finished
                                                                 : BuildOutcome::deadlinePassed;
    }
    const long long wait = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const DWORD status = WaitForSingleObject(
        build.done, static_cast<DWORD>(std::min<long long>(wait, MAXDWORD - 1)));
    if (status == WAIT_OBJECT_0) return BuildOutcome::finished;
    // WAIT_FAILED cannot become a success by waiting again: treat it as the deadline, so
    // the run ends as it would there, and never waits on a broken handle in a loop.
    if (status != WAIT_TIMEOUT) return BuildOutcome::deadlinePassed;
  }
}

// ---------------------------------------------------------------------------------
// Verdicts, in OpenSSL's terms

// OpenSSL reports a chain that leads to no trusted root before a name mismatch, and a
// name mismatch before the other faults of a chain (expiry, purpose): the same order here.
bool isTrustFault(int verdict) {
  return verdict == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
         verdict == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
         verdict == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
}

int untrustedRootVerdict(PCCERT_CHAIN_CONTEXT chain) {
  const bool selfSigned = chain->cChain > 0 && chain->rgpChain[0]->cElement == 1;
  return selfSigned ? X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT : X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
}

int timeVerdict(X509* leaf) {
  return X509_cmp_current_time(X509_get0_notBefore(leaf)) > 0 ? X509_V_ERR_CERT_NOT_YET_VALID
                                                              : X509_V_ERR_CERT_HAS_EXPIRED;
}

// The faults the chain engine found while building the chain that every policy refuses,
// as OpenSSL errors. The policy check below should refuse them too; this keeps the
// verdict safe with an engine whose policy check misses one (Wine's passes a chain that
// ends below any root).
int chainStatusVerdict(PCCERT_CHAIN_CONTEXT chain, X509* leaf) {
  const DWORD faults = chain->TrustStatus.dwErrorStatus;
  if ((faults & CERT_TRUST_IS_PARTIAL_CHAIN) != 0)
    return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  if ((faults & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0) return untrustedRootVerdict(chain);
  if ((faults & CERT_TRUST_IS_EXPLICIT_DISTRUST) != 0) return X509_V_ERR_CERT_REJECTED;
  if ((faults & CERT_TRUST_IS_CYCLIC) != 0) return X509_V_ERR_CERT_UNTRUSTED;
  if ((faults & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0) return X509_V_ERR_CERT_SIGNATURE_FAILURE;
  if ((faults & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) != 0) return X509_V_ERR_INVALID_CA;
  if ((faults &
       (CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT)) != 0) {
    return X509_V_ERR_PERMITTED_VIOLATION;
  }
  if ((faults & (CERT_TRUST_INVALID_EXTENSION | CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT)) != 0) {
    return X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION;
  }
  if ((faults & CERT_TRUST_IS_NOT_TIME_VALID) != 0) return timeVerdict(leaf);
  if ((faults & CERT_TRUST_IS_REVOKED) != 0) return X509_V_ERR_CERT_REVOKED;
  if ((faults & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) return X509_V_ERR_INVALID_PURPOSE;
  return X509_V_OK;
}

// The SSL policy's verdict, as the OpenSSL error with the same meaning, so that the
// reason reads as on other systems.
int policyVerdict(HRESULT result, PCCERT_CHAIN_CONTEXT chain, X509* leaf) {
  switch (result) {
    case S_OK:
      return X509_V_OK;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_UNTRUSTEDTESTROOT:
      return untrustedRootVerdict(chain);
    case CERT_E_CHAINING:
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case CERT_E_EXPIRED:
      return timeVerdict(leaf);
    case CERT_E_WRONG_USAGE:
      return X509_V_ERR_INVALID_PURPOSE;
    case CERT_E_REVOKED:
      return X509_V_ERR_CERT_REVOKED;
    case TRUST_E_CERT_SIGNATURE:
      return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    default:
      return X509_V_ERR_CERT_UNTRUSTED;
  }
}

// The chain engine's verdict on the peer's chain for a TLS server, as an X509_V_ERR
// code (X509_V_OK when it passes). The name is not part of it. When the deadline passes
// first the verdict is X509_V_ERR_UNSPECIFIED; the handshake then fails, and the
// transport, seeing the deadline passed, reports the time limit.
int windowsChainVerdict(X509_STORE_CTX* context, const Clock::time_point* deadline) {
  X509* leaf = X509_STORE_CTX_get0_cert(context);
  if (leaf == nullptr) return X509_V_ERR_UNSPECIFIED;

  const BuildReference build(new (std::nothrow) ChainBuild);
  if (!build) return X509_V_ERR_OUT_OF_MEM;
  build->store.reset(
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!build->store) return X509_V_ERR_OUT_OF_MEM;
  if (!addCertificate(build->store.get(), leaf, &build->leaf)) return X509_V_ERR_UNSPECIFIED;
  // The certificates the server sent besides its own, as candidate intermediates.
  STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(context);
  for (int i = 0; untrusted != nullptr && i < sk_X509_num(untrusted); ++i) {
    addCertificate(build->store.get(), sk_X509_value(untrusted, i), nullptr);
  }
  build->retrievalTimeout = retrievalTimeout(deadline);

  if (deadline == nullptr) {
    buildChain(*build);  // no time limit: nothing to wait for but the build itself
  } else {
    switch (buildBefore(*build, *deadline)) {
      case BuildOutcome::finished:
        break;
      case BuildOutcome::deadlinePassed:
        return X509_V_ERR_UNSPECIFIED;
      case BuildOutcome::notStarted:
        return X509_V_ERR_OUT_OF_MEM;
    }
  }
  if (!build->chain) return X509_V_ERR_UNSPECIFIED;
  PCCERT_CHAIN_CONTEXT chain = build->chain.get();

  const int fromStatus = chainStatusVerdict(chain, leaf);
  if (isTrustFault(fromStatus)) return fromStatus;
  if (!build->policyChecked) return X509_V_ERR_UNSPECIFIED;
  const int fromPolicy =
      policyVerdict(static_cast<HRESULT>(build->policyStatus.dwError), chain, leaf);
  return fromPolicy != X509_V_OK ? fromPolicy : fromStatus;
}

// The host or IP address that the connection expects, checked against the leaf as
// OpenSSL's own verification does. With neither set there is nothing the certificate
// could be checked against, and the peer is refused.
int nameVerdict(X509_STORE_CTX* context) {
  X509* leaf = X509_STORE_CTX_get0_cert(context);
  X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context);
  if (leaf == nullptr || parameters == nullptr) return X509_V_ERR_UNSPECIFIED;
  // The connection asks for these already; they are set here too so that this check
  // can never be laxer than OpenSSL's own: the subjectAltName alone names the host,
  // and a wildcard stands for a whole label.
  const unsigned int flags = X509_VERIFY_PARAM_get_hostflags(parameters) |
                             X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                             X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

  bool checked = false;
  if (X509_VERIFY_PARAM_get0_host(parameters, 0) != nullptr) {
    checked = true;
    bool matched = false;
    // The connection sets one host; any of them matching passes, as in OpenSSL.
    for (int i = 0; !matched; ++i) {
      const char* host = X509_VERIFY_PARAM_get0_host(parameters, i);
      if (host == nullptr) break;
      matched = X509_check_host(leaf, host, 0, flags, nullptr) == 1;
    }
    if (!matched) return X509_V_ERR_HOSTNAME_MISMATCH;
  }
  char* address = X509_VERIFY_PARAM_get1_ip_asc(parameters);
  if (address != nullptr) {
    checked = true;
    const bool matched = X509_check_ip_asc(leaf, address, flags) == 1;
    OPENSSL_free(address);
    if (!matched) return X509_V_ERR_IP_ADDRESS_MISMATCH;
  }
  return checked ? X509_V_OK : X509_V_ERR_HOSTNAME_MISMATCH;
}

// Stands in for X509_verify_cert: the chain engine decides on trust, OpenSSL on the name.
int verifyWithWindows(X509_STORE_CTX* context, void* argument) {
  const auto* deadline = static_cast<const Clock::time_point*>(argument);
  int verdict = windowsChainVerdict(context, deadline);
  if (!isTrustFault(verdict)) {
    const int name = nameVerdict(context);
    if (name != X509_V_OK) verdict = name;
  }
  X509_STORE_CTX_set_error(context, verdict);
  if (verdict == X509_V_OK) return 1;
  X509_STORE_CTX_set_error_depth(context, 0);
  X509_STORE_CTX_set_current_cert(context, X509_STORE_CTX_get0_cert(context));
  // As X509_verify_cert does for each fault: a verify callback set by the connection has
  // the last word, and the default one refuses.
  X509_STORE_CTX_verify_cb callback = X509_STORE_CTX_get_verify_cb(context);
  return callback != nullptr ? callback(0, context) : 0;
}

}  // namespace

std::optional<base::Error> useSystemVerifier(ssl_ctx_st* context,
                                             const Clock::time_point* deadline) {
  if (context == nullptr) return base::Error("no TLS context");
  // The callback only reads the deadline.
  SSL_CTX_set_cert_verify_callback(context, verifyWithWindows,
                                   const_cast<Clock::time_point*>(deadline));
  return std::nullopt;
}

}  // namespace platform
