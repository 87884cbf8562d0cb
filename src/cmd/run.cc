#include "cmd/run.h"

#include <optional>

#include "broker/broker.h"
#include "cmd/listing.h"
#include "requestlog/log.h"
#include "text/quote.h"
#include "text/unicode.h"

namespace cmd {
namespace {

// The values of one run that both log lines share.
struct Request {
  std::string command;  // trimmed, lower-cased: provision, present or cleanup
  std::string path;
  std::string fqdn;   // trimmed; empty for provision
  std::string value;  // trimmed; empty for provision
  std::optional<broker::ACMERequest> payload;
  std::string loggedURL;    // the request URL with its password hidden
  std::string valueDigest;  // empty for provision
};

// Writes `message` and a line feed to stderr in one write; the caller returns the
// exit code at once.
int fatalf(const RunContext& ctx, std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  ctx.err(line);
  return kExitFailure;
}

int printUsageAndExit(const RunContext& ctx) {
  const std::string& name = ctx.args.at(0);
  ctx.err("usage:\n");
  ctx.err("  " + name + " provision\n");
  ctx.err("  " + name + " present <fqdn> <value>\n");
  ctx.err("  " + name + " cleanup <fqdn> <value>\n");
  return kExitUsage;
}

void printSuccess(const RunContext& ctx, std::string_view command,
                  const broker::APIResponse& apiResp) {
  ctx.out("ok\n");
  if (command != "provision") return;
  writeListing(extractDomains(apiResp.Data), ctx.out);
}

// Fills the fields that every event of the run carries; the timestamp is read now.
requestlog::LogEvent buildEvent(const RunContext& ctx, requestlog::LogEvent ev,
                                const settings::Config& cfg, const Request& request) {
  ev.Timestamp = requestlog::formatTimestamp(ctx.wallNow());
  ev.Command = request.command;
  ev.URL = request.loggedURL;
  ev.FQDN = request.fqdn;
  ev.Value = requestlog::maybeValue(cfg, request.value);
  ev.ValueSHA256 = request.valueDigest;
  ev.ValueLen = static_cast<std::int64_t>(request.value.size());
  return ev;
}

}  // namespace

int run(const RunContext& ctx) {
  base::Result<settings::Config> loaded = settings::loadConfig(ctx.env);
  if (!loaded) return fatalf(ctx, "config error: " + loaded.error().message());
  const settings::Config cfg = std::move(loaded).value();

  const std::vector<std::string>& args = ctx.args;
  if (args.size() < 2) return printUsageAndExit(ctx);

  Request request;
  request.command = text::toLower(text::trimSpace(args[1]));
  if (request.command == "provision") {
    if (args.size() != 2) return printUsageAndExit(ctx);
    request.path = "/v1/dns/provision";
  } else if (request.command == "present" || request.command == "cleanup") {
    if (args.size() != 4) return printUsageAndExit(ctx);
    request.fqdn = std::string(text::trimSpace(args[2]));
    request.value = std::string(text::trimSpace(args[3]));
    if (request.fqdn.empty() || request.value.empty()) {
      return fatalf(ctx, "fqdn and value are required");
    }
    request.path = request.command == "present" ? "/v1/acme/present" : "/v1/acme/cleanup";
    request.payload = broker::ACMERequest{request.fqdn, request.value};
  } else {
    return fatalf(ctx, "unknown command " + text::quote(request.command));
  }

  // The measured interval starts before the first log line is built, so it covers
  // building and writing it.
  const auto start = ctx.monotonicNow();
  // Both log lines carry the same request fields: work them out once.
  request.loggedURL = broker::redactURL(cfg.BrokerURL + request.path);
  request.valueDigest = requestlog::maybeValueHash(request.command, request.value);
  requestlog::logJSON(cfg, buildEvent(ctx, requestlog::requestStartTemplate(), cfg, request));

  // Only provision prints anything of the answer's data.
  const auto dataUse =
      request.command == "provision" ? broker::DataUse::listing : broker::DataUse::none;
  broker::BrokerResult result = broker::callBroker(cfg, request.path, request.payload, dataUse);
  const auto elapsed = ctx.monotonicNow() - start;
  const std::int64_t durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();

  if (result.error) {
    requestlog::LogEvent ev = buildEvent(ctx, requestlog::requestErrorTemplate(), cfg, request);
    ev.HTTPStatus = result.httpStatus;
    ev.DurationMs = durationMs;
    ev.Error = result.error->message();
    ev.ResponseStatus = result.response.Status;
    ev.ResponseError = result.response.Error;
    requestlog::logJSON(cfg, std::move(ev));
    return fatalf(ctx, "broker call failed: " + result.error->message());
  }

  requestlog::LogEvent ev = buildEvent(ctx, requestlog::requestSuccessTemplate(), cfg, request);
  ev.HTTPStatus = result.httpStatus;
  ev.DurationMs = durationMs;
  ev.ResponseStatus = result.response.Status;
  ev.ResponseError = result.response.Error;
  requestlog::logJSON(cfg, std::move(ev));

  printSuccess(ctx, request.command, result.response);
  return kExitOK;
}

}  // namespace cmd
