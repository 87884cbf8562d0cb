// The run sequence of one invocation: settings, command line, one broker call with
// its two log lines, and the outcome as output and exit code.
//
// This is the only place where an error becomes a message. The command line, the
// environment, the two output streams and the clocks come in through RunContext, so
// that tests can fix them; the broker call and the log file stay real.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command_line.h"
#include "settings/config.h"

namespace cmd {

// Writes one piece of text to a stream; failures are ignored.
using Sink = std::function<void(std::string_view)>;

struct RunContext {
  std::vector<std::string> args;  // entry 0 is the invocation name
  settings::EnvLookup env;
  Sink out;
  Sink err;
  std::function<std::chrono::steady_clock::time_point()> monotonicNow;
  std::function<std::chrono::system_clock::time_point()> wallNow;
};

// Runs the sequence once and returns the process exit code (0, 1 or 2).
int run(const RunContext& ctx);

}  // namespace cmd
