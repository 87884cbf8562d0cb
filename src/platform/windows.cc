// The operating system seam for Windows: wide-character system calls behind UTF-8
// texts, the Windows chain engine for the broker's certificate, and the extended-length
// path form for log and certificate paths longer than the classic limit.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
// The chain parameters carry the URL retrieval timeout only in their extended form.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>
// WSAPoll; windows.h leaves Winsock out (WIN32_LEAN_AND_MEAN), so no old winsock.h clashes.
#include <winsock2.h>
// Both need the types of windows.h.
#include <shellapi.h>
#include <wincrypt.h>

// After the Windows headers: OpenSSL's own headers undefine the wincrypt.h macros that
// clash with its type names (X509_NAME and the like).
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {

// ---------------------------------------------------------------------------------
// Text conversion. Invalid UTF-8 or unpaired surrogates become U+FFFD, as Windows does.

std::wstring toWide(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int size = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring out(static_cast<std::size_t>(needed), L'\0');
  const int made = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), needed);
  out.resize(static_cast<std::size_t>(std::max(made, 0)));
  return out;
}

std::string toUtf8(std::wstring_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int size = static_cast<int>(text.size());
  const int needed =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string out(static_cast<std::size_t>(needed), '\0');
  const int made =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), needed, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(std::max(made, 0)));
  return out;
}

// Calls `fill(buffer, capacity)`, which returns the length written, or the capacity it
// needs when that is larger, or 0 on failure, growing the buffer until the text fits.
// Long paths and environment values reach 32767 characters; a few rounds suffice.
template <typename Fill>
std::wstring growingCall(Fill fill) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int round = 0; round < 8; ++round) {
    const DWORD capacity = static_cast<DWORD>(buffer.size());
    const DWORD got = fill(buffer.data(), capacity);
    if (got == 0) return {};
    if (got < capacity) {
      buffer.resize(got);
      return buffer;
    }
    buffer.resize(std::max<std::size_t>(got, buffer.size() * 2));
  }
  return {};
}

// ---------------------------------------------------------------------------------
// Paths

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool startsWith(std::wstring_view text, std::wstring_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The last element of `path`: the text after its last separator.
std::string_view lastElement(std::string_view path) {
  std::size_t start = path.size();
  while (start > 0 && !isSeparator(path[start - 1])) --start;
  return path.substr(start);
}

// A path whose last element is empty, "." or ".." names a directory, whatever exists there.
bool namesDirectory(std::string_view path) {
  const std::string_view last = lastElement(path);
  return last.empty() || last == "." || last == "..";
}

// `path` cleaned lexically: the parent rules applied to a child of it give the path
// itself, cleaned the same way. A bare drive ("C:") is its own clean form: a child
// would turn its drive-relative meaning into the drive's root.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return {};
  if (path.size() == 2 && path[1] == ':') return std::string(path);
  std::string child(path);
  child += "\\x";
  return windowsParentDirectory(child);
}

// Below this length every file and directory call takes the plain form; CreateDirectoryW
// has the lower limit of the two (room for an 8.3 name below MAX_PATH).
constexpr std::size_t kPlainPathLimit = MAX_PATH - 12;

// The extended-length form of an absolute path when it is too long for the plain one.
// The \\?\ form is taken literally by the system: backslashes only, no "." or ".."
// elements, which the lexical clean-up and GetFullPathNameW have already seen to.
std::wstring longForm(const std::wstring& full) {
  if (full.size() < kPlainPathLimit) return full;
  if (startsWith(full, L"\\\\?\\") || startsWith(full, L"\\\\.\\")) return full;
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  if (startsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return full;
}

// The absolute, cleaned form of `path` as GetFullPathNameW completes it against the
// working directory (and a drive's own current directory for "C:x").
std::wstring absolutePath(std::string_view path) {
  const std::wstring cleaned = toWide(cleanPath(path));
  if (cleaned.empty()) return {};
  std::wstring full = growingCall([&](wchar_t* buffer, DWORD capacity) {
    return GetFullPathNameW(cleaned.c_str(), capacity, buffer, nullptr);
  });
  return full.empty() ? cleaned : full;
}

// The length of the part of an absolute path that names its volume and that no
// CreateDirectoryW can make: "C:\", "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\".
std::size_t volumeRootLength(std::wstring_view full) {
  const auto skipElements = [&](std::size_t pos, int count) {
    for (int i = 0; i < count && pos < full.size(); ++i) {
      while (pos < full.size() && full[pos] != L'\\') ++pos;
      if (pos < full.size()) ++pos;
    }
    return pos;
  };
  if (startsWith(full, L"\\\\?\\UNC\\")) return skipElements(8, 2);
  if (startsWith(full, L"\\\\?\\") || startsWith(full, L"\\\\.\\")) return skipElements(4, 1);
  if (startsWith(full, L"\\\\")) return skipElements(2, 2);
  if (full.size() >= 2 && full[1] == L':') return full.size() >= 3 && full[2] == L'\\' ? 3 : 2;
  return 0;
}

// ---------------------------------------------------------------------------------
// System error texts

std::string systemReason(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "no such file or directory";
    case ERROR_ACCESS_DENIED:
      return "permission denied";
    default:
      break;
  }
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t* buffer = nullptr;
  // English where the system has it, so that messages read the same on every machine.
  DWORD length = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0) {
    length =
        FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  if (length == 0 || buffer == nullptr) return "system error " + std::to_string(code);
  std::wstring text(buffer, length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L'.' ||
                           text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) return "system error " + std::to_string(code);
  // A few messages run over several lines; the reason ends up inside a one-line message.
  for (wchar_t& c : text) {
    if (c == L'\r' || c == L'\n') c = L' ';
  }
  CharLowerBuffW(text.data(), 1);
  return toUtf8(text);
}

// ---------------------------------------------------------------------------------
// Standard streams

void writeHandle(DWORD which, std::string_view text) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) return;

  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode) != 0) {
    // A console shows UTF-16 correctly whatever its code page; bytes would be read in
    // the console's code page.
    const std::wstring wide = toWide(text);
    std::size_t done = 0;
    while (done < wide.size()) {  // every round writes at least one character or stops
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
      // Never split a surrogate pair between two writes.
      if (chunk > 1 && done + chunk < wide.size() && IS_HIGH_SURROGATE(wide[done + chunk - 1])) {
        --chunk;
      }
      DWORD written = 0;
      if (WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) == 0 ||
          written == 0) {
        return;
      }
      done += written;
    }
    return;
  }

  std::size_t done = 0;
  while (done < text.size()) {  // every round writes at least one byte or stops
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1U << 30));
    DWORD written = 0;
    if (WriteFile(handle, text.data() + done, chunk, &written, nullptr) == 0 || written == 0) {
      return;
    }
    done += written;
  }
}

// ---------------------------------------------------------------------------------
// Certificate verification through the Windows chain engine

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
DWORD retrievalTimeout(const std::chrono::steady_clock::time_point* deadline) {
  if (deadline == nullptr) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        *deadline - std::chrono::steady_clock::now())
                        .count();
  if (left < 1) return 1;
  return static_cast<DWORD>(std::min<long long>(left, MAXDWORD));
}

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
// code (X509_V_OK when it passes). The name is not part of it.
int windowsChainVerdict(X509_STORE_CTX* context,
                        const std::chrono::steady_clock::time_point* deadline) {
  X509* leaf = X509_STORE_CTX_get0_cert(context);
  if (leaf == nullptr) return X509_V_ERR_UNSPECIFIED;

  Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!store) return X509_V_ERR_OUT_OF_MEM;
  Certificate leafContext;
  if (!addCertificate(store.get(), leaf, &leafContext)) return X509_V_ERR_UNSPECIFIED;
  // The certificates the server sent besides its own, as candidate intermediates.
  STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(context);
  for (int i = 0; untrusted != nullptr && i < sk_X509_num(untrusted); ++i) {
    addCertificate(store.get(), sk_X509_value(untrusted, i), nullptr);
  }

  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
  parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  // Each fetch of a missing intermediate or root ends by the deadline. Revocation is not
  // checked, as OpenSSL does not by default: its lists would be fetches of their own.
  parameters.dwUrlRetrievalTimeout = retrievalTimeout(deadline);

  PCCERT_CHAIN_CONTEXT rawChain = nullptr;
  if (CertGetCertificateChain(nullptr, leafContext.get(), nullptr, store.get(), &parameters,
                              CERT_CHAIN_CACHE_END_CERT, nullptr, &rawChain) == 0) {
    return X509_V_ERR_UNSPECIFIED;
  }
  const Chain chain(rawChain);

  const int fromStatus = chainStatusVerdict(chain.get(), leaf);
  if (isTrustFault(fromStatus)) return fromStatus;

  SSL_EXTRA_CERT_CHAIN_POLICY_PARA sslPolicy{};
  sslPolicy.cbSize = sizeof sslPolicy;
  sslPolicy.dwAuthType = AUTHTYPE_SERVER;
  // No server name: OpenSSL checks the name, by the same rules as on every platform.
  sslPolicy.pwszServerName = nullptr;
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &sslPolicy;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status) == 0) {
    return X509_V_ERR_UNSPECIFIED;
  }
  const int fromPolicy = policyVerdict(static_cast<HRESULT>(status.dwError), chain.get(), leaf);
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
  const auto* deadline = static_cast<const std::chrono::steady_clock::time_point*>(argument);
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

void prepareProcess() {
  // There are no signals to ignore here: a closed pipe or full disk fails the write.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

std::vector<std::string> commandLineEntries(int /*argc*/, char** /*argv*/) {
  // The C runtime's argv holds the command line in the ANSI code page, which loses
  // characters outside it; the wide command line has them all.
  std::vector<std::string> entries;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide != nullptr) {
    entries.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) entries.push_back(toUtf8(wide[i]));
    LocalFree(wide);
  }
  if (entries.empty() || (entries.size() == 1 && entries[0].empty())) {
    const std::wstring self = growingCall([](wchar_t* buffer, DWORD capacity) {
      const DWORD got = GetModuleFileNameW(nullptr, buffer, capacity);
      // A truncated name fills the buffer exactly: ask for more.
      return got == capacity ? capacity : got;
    });
    entries.assign(1, toUtf8(self));
  }
  return entries;
}

std::string environmentVariable(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return {};
  const std::wstring wideName = toWide(name);
  const std::wstring value = growingCall([&](wchar_t* buffer, DWORD capacity) {
    return GetEnvironmentVariableW(wideName.c_str(), buffer, capacity);
  });
  return toUtf8(value);
}

void writeStdout(std::string_view text) { writeHandle(STD_OUTPUT_HANDLE, text); }
void writeStderr(std::string_view text) { writeHandle(STD_ERROR_HANDLE, text); }

std::string parentDirectory(std::string_view path) { return windowsParentDirectory(path); }

void makeDirectories(const std::string& dir) {
  const std::wstring full = absolutePath(dir);
  const std::size_t root = volumeRootLength(full);
  for (std::size_t pos = root; pos <= full.size(); ++pos) {
    if (pos > root && (pos == full.size() || full[pos] == L'\\')) {
      // An existing directory, or one this user may not make, is left to the open.
      CreateDirectoryW(longForm(full.substr(0, pos)).c_str(), nullptr);
    }
  }
}

void appendLine(const std::string& path, std::string_view line) {
  if (line.size() > MAXDWORD || namesDirectory(path)) return;
  const HANDLE file = CreateFileW(longForm(absolutePath(path)).c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  // With append-only access every write lands whole at the end of the file, so that
  // concurrent runs never split each other's lines.
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

TrustedRootSource systemTrustedRoots() {
  TrustedRootSource source;
  source.systemVerifier = true;
  return source;
}

char directoryListSeparator() { return ';'; }

std::optional<base::Error> useSystemVerifier(
    ssl_ctx_st* context, const std::chrono::steady_clock::time_point* deadline) {
  if (context == nullptr) return base::Error("no TLS context");
  // The callback only reads the deadline.
  SSL_CTX_set_cert_verify_callback(context, verifyWithWindows,
                                   const_cast<std::chrono::steady_clock::time_point*>(deadline));
  return std::nullopt;
}

namespace {

FileContent fileProblem(FileContent::Status status, std::string reason) {
  FileContent content;
  content.status = status;
  content.reason = std::move(reason);
  return content;
}

FileContent notRegular() {
  return fileProblem(FileContent::Status::notRegular, "not a regular file");
}

// The outcome of a failed open or read, by the system's code.
FileContent systemProblem(DWORD code) {
  const bool missing =
      code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY;
  return fileProblem(missing ? FileContent::Status::missing : FileContent::Status::refused,
                     systemReason(code));
}

}  // namespace

FileContent readSmallFile(const std::string& path, std::size_t maxBytes) {
  const std::wstring target = longForm(absolutePath(path));
  if (namesDirectory(path)) {
    // The clean form would drop the trailing separator or dot and name whatever lies
    // there, a plain file too.
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return systemProblem(GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return notRegular();
    return fileProblem(FileContent::Status::refused, "not a directory");
  }

  // Opening a pipe's name connects without waiting; the file type check refuses it.
  const HANDLE file = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A directory cannot be opened as a file: the system says "access denied".
    if (code == ERROR_ACCESS_DENIED) {
      const DWORD attributes = GetFileAttributesW(target.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return notRegular();
      }
    }
    return systemProblem(code);
  }
  const std::unique_ptr<void, decltype(&CloseHandle)> closer(file, &CloseHandle);

  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(file) != FILE_TYPE_DISK) return notRegular();
  if (GetFileInformationByHandle(file, &information) == 0) return systemProblem(GetLastError());
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return notRegular();
  const auto tooLarge = [maxBytes] {
    return fileProblem(FileContent::Status::refused,
                       "larger than " + std::to_string(maxBytes) + " bytes");
  };
  const unsigned long long size =
      (static_cast<unsigned long long>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  if (size > maxBytes) return tooLarge();

  // Read to the end rather than to the size seen: the file may change meanwhile. One
  // byte past the limit is enough to know it is too large.
  FileContent content;
  content.status = FileContent::Status::read;
  content.bytes.reserve(static_cast<std::size_t>(size));
  char buffer[65536];
  for (;;) {  // every round reads at least one byte, and at most maxBytes + 1 in all
    const std::size_t remaining = maxBytes - content.bytes.size();
    const DWORD want =
        remaining >= sizeof buffer ? DWORD{sizeof buffer} : static_cast<DWORD>(remaining + 1);
    DWORD got = 0;
    if (ReadFile(file, buffer, want, &got, nullptr) == 0) return systemProblem(GetLastError());
    if (got == 0) break;
    content.bytes.append(buffer, got);
    if (content.bytes.size() > maxBytes) return tooLarge();
  }
  return content;
}

void waitForSockets(std::vector<SocketWait>& sockets, std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(sockets.size());
  for (const SocketWait& s : sockets) {
    SHORT events = 0;
    if (s.wantRead) events |= POLLRDNORM;
    if (s.wantWrite) events |= POLLWRNORM;
    fds.push_back(WSAPOLLFD{static_cast<SOCKET>(s.handle), events, 0});
  }
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 60'000);
  if (fds.empty()) {
    // WSAPoll refuses an empty set.
    ::Sleep(static_cast<DWORD>(ms));
    return;
  }
  if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(ms)) <= 0) return;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const SHORT got = fds[i].revents;
    sockets[i].readable =
        sockets[i].wantRead && (got & (POLLRDNORM | POLLERR | POLLHUP | POLLNVAL)) != 0;
    sockets[i].writable =
        sockets[i].wantWrite && (got & (POLLWRNORM | POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
}

}  // namespace platform
