#include "broker/trust.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "text/quote.h"

namespace broker {

namespace {

// Far beyond any certificate bundle (the system's is some 200 KB).
constexpr std::size_t kMaxTrustFileBytes = std::size_t{64} << 20;
constexpr int kMaxSameSubject = 1000;

// Adds the certificates and revocation lists of PEM text to `store`. Text that does
// not parse adds nothing, as for OpenSSL's own loaders.
void addPEM(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return;
  // The empty password keeps an encrypted key in the file from prompting for one.
  STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, const_cast<char*>(""));
  if (items != nullptr) {
    for (int i = 0; i < sk_X509_INFO_num(items); ++i) {
      const X509_INFO* item = sk_X509_INFO_value(items, i);
      if (item->x509 != nullptr) X509_STORE_add_cert(store, item->x509);
      if (item->crl != nullptr) X509_STORE_add_crl(store, item->crl);
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
  }
  BIO_free(bio);
  ERR_clear_error();
}

// Looks a certificate up by subject in hashed directories ("DIR/1a2b3c4d.0", ".1",
// ... up to the first missing one), on demand, as OpenSSL's own directory lookup
// does, but passes over any file that is not a regular file instead of reading it.
// Everything loaded stays in the store. The method data is the list of directories.
int lookUpBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                    X509_OBJECT* found) {
  const auto* directories =
      static_cast<const std::vector<std::string>*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || name == nullptr || directories == nullptr || store == nullptr) {
    return 0;
  }
  int hashed = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
  if (hashed == 0) return 0;
  for (const std::string& directory : *directories) {
    // The first gap ends the search; so does an absurd number of certificates that
    // share one subject, however the directory came to hold them.
    for (int suffix = 0; suffix < kMaxSameSubject; ++suffix) {
      char leaf[32];
      std::snprintf(leaf, sizeof leaf, "/%08lx.%d", hash, suffix);
      const platform::FileContent file =
          platform::readSmallFile(directory + leaf, kMaxTrustFileBytes);
      if (file.status == platform::FileContent::Status::missing) break;
      if (file.status == platform::FileContent::Status::read) addPEM(store, file.bytes);
    }
    if (X509_STORE_lock(store) != 1) return 0;
    const X509_OBJECT* object =
        X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* certificate = object == nullptr ? nullptr : X509_OBJECT_get0_X509(object);
    X509_STORE_unlock(store);
    if (certificate != nullptr) {
      // The caller takes its own reference: `found` only borrows the store's one,
      // which is what OpenSSL's lookups hand back.
      if (X509_OBJECT_set1_X509(found, certificate) != 1) return 0;
      X509_free(certificate);
      return 1;
    }
  }
  return 0;
}

struct LookupMethodFree {
  void operator()(X509_LOOKUP_METHOD* method) const { X509_LOOKUP_meth_free(method); }
};

// `list` split at the platform's separator, empty entries dropped, as OpenSSL reads
// SSL_CERT_DIR.
std::vector<std::string> splitDirectoryList(std::string_view list) {
  const char separator = platform::directoryListSeparator();
  std::vector<std::string> directories;
  while (!list.empty()) {
    const std::size_t end = list.find(separator);
    const std::string_view entry = list.substr(0, end);
    if (!entry.empty()) directories.emplace_back(entry);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
  }
  return directories;
}

}  // namespace

std::string opensslCause() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  ERR_clear_error();
  return reason == nullptr ? std::string() : std::string(": ") + reason;
}

struct TrustedRoots::Impl {
  std::unique_ptr<X509_LOOKUP_METHOD, LookupMethodFree> directoryLookup;
  std::vector<std::string> directories;  // the lookup's method data
};

TrustedRoots::TrustedRoots() : impl_(std::make_unique<Impl>()) {}
TrustedRoots::~TrustedRoots() = default;

std::optional<base::Error> TrustedRoots::install(
    ssl_ctx_st* context, const TrustSettings& settings,
    const std::chrono::steady_clock::time_point* deadline) {
  platform::TrustedRootSource source;
  if (!settings.certFile.empty() || !settings.certDir.empty()) {
    // Each names its part; the other part keeps OpenSSL's default, as for other tools.
    source.file = settings.certFile.empty() ? X509_get_default_cert_file() : settings.certFile;
    source.directories = splitDirectoryList(settings.certDir.empty() ? X509_get_default_cert_dir()
                                                                     : settings.certDir);
  } else {
    source = platform::systemTrustedRoots();
    if (source.systemVerifier) return platform::useSystemVerifier(context, deadline);
  }

  X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (store == nullptr) return base::Error("tls: no certificate store" + opensslCause());
  if (!source.file.empty()) {
    const platform::FileContent file = platform::readSmallFile(source.file, kMaxTrustFileBytes);
    if (file.status == platform::FileContent::Status::notRegular) {
      return base::Error("tls: cannot load trusted certificates from " + text::quote(source.file) +
                         ": not a regular file");
    }
    if (file.status == platform::FileContent::Status::read) addPEM(store, file.bytes);
  }
  if (source.directories.empty()) return std::nullopt;

  impl_->directories = std::move(source.directories);
  impl_->directoryLookup.reset(X509_LOOKUP_meth_new("hashed directories, regular files only"));
  X509_LOOKUP_METHOD* method = impl_->directoryLookup.get();
  X509_LOOKUP* lookup = nullptr;
  if (method == nullptr || X509_LOOKUP_meth_set_get_by_subject(method, lookUpBySubject) != 1 ||
      (lookup = X509_STORE_add_lookup(store, method)) == nullptr ||
      X509_LOOKUP_set_method_data(lookup, &impl_->directories) != 1) {
    return base::Error("tls: cannot set up the certificate directories" + opensslCause());
  }
  return std::nullopt;
}

}  // namespace broker
