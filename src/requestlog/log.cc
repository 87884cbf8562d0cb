#include "requestlog/log.h"

#include <fcntl.h>
#include <limits.h>
// The one-shot SHA-256 functions compute the digest directly; the EVP interface would
// first initialise OpenSSL's providers and read its configuration, which costs more
// than the rest of a plain-HTTP run's own work. They are deprecated, not removed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <vector>

#include "json/writer.h"

namespace requestlog {

LogEvent requestStartTemplate() {
  LogEvent ev;
  ev.Level = "info";
  ev.Event = "request_start";
  return ev;
}

LogEvent requestErrorTemplate() {
  LogEvent ev;
  ev.Level = "error";
  ev.Event = "request_error";
  return ev;
}

LogEvent requestSuccessTemplate() {
  LogEvent ev;
  ev.Level = "info";
  ev.Event = "request_success";
  ev.Success = true;
  return ev;
}

std::string maybeValue(const settings::Config& cfg, std::string_view value) {
  return cfg.LogFullValue ? std::string(value) : std::string();
}

std::string maybeValueHash(std::string_view command, std::string_view value) {
  if (command == "provision" || value.empty()) return {};
  return sha256Hex(value);
}

std::string sha256Hex(std::string_view s) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, s.data(), s.size());
  SHA256_Final(digest, &context);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::size_t{2} * SHA256_DIGEST_LENGTH);
  for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Floor, not truncation, so instants before 1970 keep a non-negative fraction. The
  // calendar arithmetic is the standard library's own: no time zone is ever loaded.
  const auto day = floor<days>(t);
  const year_month_day date(day);
  const hh_mm_ss time(floor<seconds>(t) - day);
  const auto nanos = duration_cast<nanoseconds>(t - floor<seconds>(t)).count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(date.year()),
                        unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                        int(time.minutes().count()), int(time.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string_view digits(buf, static_cast<std::size_t>(n));
    while (digits.back() == '0') digits.remove_suffix(1);
    out += digits;
  }
  out.push_back('Z');
  return out;
}

std::string encodeEvent(const LogEvent& ev) {
  json::ObjectWriter w;
  w.string("timestamp", ev.Timestamp).string("level", ev.Level).string("event", ev.Event);
  const auto text = [&w](std::string_view key, const std::string& value) {
    if (!value.empty()) w.string(key, value);
  };
  const auto number = [&w](std::string_view key, std::int64_t value) {
    if (value != 0) w.integer(key, value);
  };
  text("command", ev.Command);
  text("url", ev.URL);
  text("fqdn", ev.FQDN);
  text("value", ev.Value);
  text("value_sha256", ev.ValueSHA256);
  number("value_len", ev.ValueLen);
  number("http_status", ev.HTTPStatus);
  if (ev.Success) w.boolean("success", true);
  number("duration_ms", ev.DurationMs);
  text("error", ev.Error);
  text("response_status", ev.ResponseStatus);
  text("response_error", ev.ResponseError);
  return w.finish();
}

std::string parentDirectory(std::string_view path) {
  const std::size_t lastSlash = path.rfind('/');
  if (lastSlash == std::string_view::npos) return ".";
  const std::string_view dir = path.substr(0, lastSlash);
  const bool rooted = path.front() == '/';

  std::vector<std::string_view> elements;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string_view::npos) next = dir.size();
    const std::string_view element = dir.substr(pos, next - pos);
    pos = next + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);  // ".." above a relative start stays
      }
      continue;
    }
    elements.push_back(element);
  }

  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += elements[i];
  }
  return out.empty() ? "." : out;
}

std::uint64_t wholeWriteRoom(const LogTarget& target) {
  switch (target.kind) {
    case LogTarget::Kind::Pipe:
      return std::min(target.pipeAtomic, kMaxWriteBytes);
    case LogTarget::Kind::Regular: {
      const std::uint64_t left =
          target.size < target.sizeLimit ? target.sizeLimit - target.size : 0;
      return std::min(left, kMaxWriteBytes);
    }
    case LogTarget::Kind::Other:
      break;
  }
  return kMaxWriteBytes;
}

namespace {

// mkdir -p with mode 0755; failures are left for the open that follows to show.
void makeDirectories(const std::string& dir) {
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      const std::string prefix = dir.substr(0, pos);
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
  }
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
LogTarget describe(int fd) {
  LogTarget target;
  target.pipeAtomic = PIPE_BUF;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    target.kind = LogTarget::Kind::Other;
    return target;
  }
  if (S_ISFIFO(st.st_mode)) {
    target.kind = LogTarget::Kind::Pipe;
  } else if (S_ISREG(st.st_mode)) {
    target.size = static_cast<std::uint64_t>(st.st_size);
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      target.sizeLimit = static_cast<std::uint64_t>(limit.rlim_cur);
    }
  } else {
    target.kind = LogTarget::Kind::Other;
  }
  return target;
}

// Writes `line` to the end of `path` in one write call, or not at all.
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

}  // namespace

// Both come by value: an event is built per write and not kept after it.
void logJSON(settings::Config cfg, LogEvent ev) {  // NOLINT(performance-unnecessary-value-param)
  std::string line = encodeEvent(ev);
  line.push_back('\n');

  const std::string dir = parentDirectory(cfg.LogPath);
  if (dir != "." && !dir.empty()) makeDirectories(dir);

  appendLine(cfg.LogPath, line);
}

}  // namespace requestlog
