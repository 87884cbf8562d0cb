// The command line of one invocation: which broker request it asks for, or why the
// run stops before any request.
//
// Entry 0 is the invocation name. The command word (entry 1) is trimmed and
// lower-cased; fqdn and value are only trimmed.
//   - "provision" with no argument, "present"/"cleanup" with exactly two: a Request.
//   - no command word, or a known word with the wrong number of arguments: the usage
//     stop (kExitUsage, no message: the caller prints the usage text).
//   - an empty fqdn or value: "fqdn and value are required" (kExitFailure).
//   - any other word: "unknown command %q" with the normalised word (kExitFailure).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "broker/broker.h"

namespace cmd {

// Exit codes the calling ACME client sees.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct Request {
  std::string command;  // provision, present or cleanup
  std::string path;     // the broker endpoint
  std::string fqdn;     // empty for provision
  std::string value;    // empty for provision
  std::optional<broker::ACMERequest> payload;
};

struct Stop {
  int exitCode = kExitUsage;
  std::string message;  // the line to print, without its line feed; empty for usage
};

std::variant<Request, Stop> parseCommandLine(const std::vector<std::string>& args);

}  // namespace cmd
