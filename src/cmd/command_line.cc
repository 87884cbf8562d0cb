/*
 * Turns the argument list into a Request ready for the broker call, or a Stop; the checks run in
 * sequence and the first to fail decides the exit code.
 */
#include "cmd/command_line.h"

#include "text/quote.h"
#include "text/unicode.h"

namespace cmd {

std::variant<Request, Stop> parseCommandLine(const std::vector<std::string>& args) {
  if (args.size() < 2) return Stop{};

  Request request;
  request.command = text::toLower(text::trimSpace(args[1]));
  if (request.command == "provision") {
    if (args.size() != 2) return Stop{};
    request.path = "/v1/dns/provision";
    // Returns with fqdn, value and payload unset.
    return request;
  }
  // Tested before the argument count, so "foo" alone exits 1, not 2.
  if (request.command != "present" && request.command != "cleanup") {
    return Stop{kExitFailure, "unknown command " + text::quote(request.command)};
  }
  if (args.size() != 4) return Stop{};
  request.fqdn = std::string(text::trimSpace(args[2]));
  request.value = std::string(text::trimSpace(args[3]));
  // Tested after trimming, so " " counts as empty.
  if (request.fqdn.empty() || request.value.empty()) {
    return Stop{kExitFailure, "fqdn and value are required"};
  }
  request.path = request.command == "present" ? "/v1/acme/present" : "/v1/acme/cleanup";
  request.payload = broker::ACMERequest{request.fqdn, request.value};
  return request;
}

}  // namespace cmd
