// The operating system seam on Linux and other POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "build_config.h"
#include "platform/platform.h"

#ifdef __GLIBC__
#include <nss.h>
#endif

namespace platform {

namespace {

// Writes all of `text` to `fd`, retrying short writes; errors are ignored.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string runningExecutable() {
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return "dns-helper";
  path.resize(static_cast<std::size_t>(n));
  return path;
}

// The system's reason for `error` in lower case, as Unix tools word it.
std::string systemReason(int error) {
  std::string text = std::strerror(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Holds off every signal that can be held, other than those a fault raises, for as
// long as it lives: a run told to stop in the middle of a write stops after it, so
// the line is whole.
class SignalHold {
 public:
  SignalHold() {
    sigset_t held;
    sigfillset(&held);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
      sigdelset(&held, fault);
    }
    ::sigprocmask(SIG_BLOCK, &held, &saved_);
  }
  ~SignalHold() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  sigset_t saved_{};
};

// What `fd` is and how much one write can put into it whole.
WriteTarget describe(int fd) {
  WriteTarget target;
  target.pipeAtomic = PIPE_BUF;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    target.kind = WriteTarget::Kind::Other;
    return target;
  }
  if (S_ISFIFO(st.st_mode)) {
    target.kind = WriteTarget::Kind::Pipe;
  } else if (S_ISREG(st.st_mode)) {
    target.size = static_cast<std::uint64_t>(st.st_size);
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      target.sizeLimit = static_cast<std::uint64_t>(limit.rlim_cur);
    }
  } else {
    target.kind = WriteTarget::Kind::Other;
  }
  return target;
}

// True when `dir` holds at least one of the hash-named links ("5ad8a5d6.0") through
// which OpenSSL finds an issuer in a certificate directory.
bool hasHashLinks(const char* dir) {
  DIR* listing = ::opendir(dir);
  if (listing == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    const std::size_t dot = name.find('.');
    if (dot == 8 && dot + 1 < name.size() && name.find_first_not_of("0123456789abcdef") == dot &&
        name.find_first_not_of("0123456789", dot + 1) == std::string_view::npos) {
      found = true;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

}  // namespace

void prepareProcess() {
  // A closed stdout or stderr, or a file-size limit reached by the log or by a
  // redirected stream, must not kill the run: the write fails instead, and that is
  // ignored.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
#ifdef __GLIBC__
  if constexpr (build_config::kFullyStatic) {
    // glibc linked into the binary still loads every NSS module that nsswitch.conf
    // names, and with it the host's libc.so.6: both built for another glibc than ours.
    // "files" and "dns" are built into glibc, so names come from /etc/hosts and the
    // servers of /etc/resolv.conf and no module is ever loaded. This must come before
    // the first lookup, which would read nsswitch.conf. It fails only when out of
    // memory, and then the lookup still works as nsswitch.conf says.
    __nss_configure_lookup("hosts", "files dns");
  }
#endif
  if constexpr (build_config::kStaticOpenSSL) {
    // The same hazard with OpenSSL: a configuration (OPENSSL_CONF, or the build's own
    // openssl.cnf) may name provider or engine modules, built against the host's libcrypto
    // and C library. A binary with its own OpenSSL reads none, as the Windows build does.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  }
}

void endProcess(int exitCode) { std::exit(exitCode); }

std::vector<std::string> commandLineEntries(int argc, char** argv) {
  std::vector<std::string> entries(argv, argv + argc);
  // A process started with an empty command line has no entry 0; Linux (since 5.18)
  // hands it a single empty one instead. Either way the usage text names the running
  // executable. An empty entry 0 with entries after it was given so and stays empty.
  if (entries.empty() || (entries.size() == 1 && entries[0].empty())) {
    entries.assign(1, runningExecutable());
  }
  return entries;
}

std::string environmentVariable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? std::string(value) : std::string();
}

void writeStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void writeStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

std::string parentDirectory(std::string_view path) { return posixParentDirectory(path); }

void makeDirectories(const std::string& dir) {
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      const std::string prefix = dir.substr(0, pos);
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
  }
}

void appendLine(const std::string& path, std::string_view line) {
  // O_NONBLOCK: a named pipe that nobody reads fails the open at once instead of
  // waiting for a reader, and a full pipe refuses the line instead of holding the run.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return;
  if (line.size() <= wholeWriteRoom(describe(fd))) {
    const SignalHold hold;
    // With O_APPEND the kernel places the write whole at the end of the file, so
    // concurrent runs never split each other's lines.
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  }
  ::close(fd);
}

TrustedRootSource systemTrustedRoots() {
  TrustedRootProbe probe;
  probe.hasHashLinks = [](const std::string& dir) { return hasHashLinks(dir.c_str()); };
  probe.isRegularFile = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  return chooseSystemTrustedRoots(X509_get_default_cert_dir(), probe);
}

char directoryListSeparator() { return ':'; }

std::optional<base::Error> useSystemVerifier(ssl_ctx_st*,
                                             const std::chrono::steady_clock::time_point*) {
  return base::Error("no system certificate verifier on this platform");
}

FileContent readSmallFile(const std::string& path, std::size_t maxBytes) {
  FileContent content;
  // O_NONBLOCK: opening a FIFO never waits for a writer; fstat then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    content.status = error == ENOENT ? FileContent::Status::missing : FileContent::Status::refused;
    content.reason = systemReason(error);
    return content;
  }
  content.status = FileContent::Status::refused;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    content.reason = systemReason(errno);
  } else if (!S_ISREG(st.st_mode)) {
    content.status = FileContent::Status::notRegular;
    content.reason = "not a regular file";
  } else if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    content.reason = "larger than " + std::to_string(maxBytes) + " bytes";
  } else {
    // The file may grow while it is read: never take more than the bound allows.
    std::string bytes(maxBytes + 1 > 65536 ? 65536 : maxBytes + 1, '\0');
    std::size_t have = 0;
    for (;;) {
      if (have == bytes.size()) {
        if (bytes.size() > maxBytes) break;
        bytes.resize(std::min(bytes.size() * 2, maxBytes + 1));
      }
      const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        content.reason = systemReason(errno);
        break;
      }
      if (n == 0) {
        content.status = FileContent::Status::read;
        break;
      }
      have += static_cast<std::size_t>(n);
    }
    if (have > maxBytes) {
      content.status = FileContent::Status::refused;
      content.reason = "larger than " + std::to_string(maxBytes) + " bytes";
    } else if (content.status == FileContent::Status::read) {
      bytes.resize(have);
      content.bytes = std::move(bytes);
    }
  }
  ::close(fd);
  return content;
}

void waitForSockets(std::vector<SocketWait>& sockets, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  fds.reserve(sockets.size());
  for (const SocketWait& s : sockets) {
    short events = 0;
    if (s.wantRead) events |= POLLIN;
    if (s.wantWrite) events |= POLLOUT;
    fds.push_back(pollfd{static_cast<int>(s.handle), events, 0});
  }
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 60'000);
  if (::poll(fds.data(), fds.size(), static_cast<int>(ms)) <= 0) return;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const short got = fds[i].revents;
    sockets[i].readable = sockets[i].wantRead && (got & (POLLIN | POLLERR | POLLHUP)) != 0;
    sockets[i].writable = sockets[i].wantWrite && (got & (POLLOUT | POLLERR | POLLHUP)) != 0;
  }
}

}  // namespace platform
