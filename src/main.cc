// Entry point: hands the process's command line, environment, streams and clocks to
// the run sequence and exits with its code.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "cmd/run.h"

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
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return "dns-helper";
  path.resize(static_cast<std::size_t>(n));
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed stdout or stderr, or a file-size limit reached by the log or by a
  // redirected stream, must not kill the run: the write fails instead, and that is
  // ignored.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);

  cmd::RunContext ctx;
  ctx.args.assign(argv, argv + argc);
  // A process started with an empty command line has no entry 0; Linux (since 5.18)
  // hands it a single empty one instead. Either way the usage text names the
  // running executable. An empty entry 0 with entries after it was given so and
  // stays empty.
  if (ctx.args.empty() || (ctx.args.size() == 1 && ctx.args[0].empty())) {
    ctx.args.assign(1, runningExecutable());
  }
  ctx.env = settings::processEnvironment();
  ctx.out = [](std::string_view text) { writeAll(STDOUT_FILENO, text); };
  ctx.err = [](std::string_view text) { writeAll(STDERR_FILENO, text); };
  ctx.monotonicNow = [] { return std::chrono::steady_clock::now(); };
  ctx.wallNow = [] { return std::chrono::system_clock::now(); };
  return cmd::run(ctx);
}
