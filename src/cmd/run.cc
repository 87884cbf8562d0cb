#include "cmd/run.h"

#include <optional>

#include "broker/broker.h"
#include "broker/request_url.h"
#include "cmd/listing.h"
#include "dnscheck/check.h"
#include "requestlog/log.h"

namespace cmd {
namespace {

// What both log lines of a run share, worked out once.
struct LoggedRequest {
  std::string url;          // the request URL with its password hidden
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
                                const settings::Config& cfg, const Request& request,
                                const LoggedRequest& logged) {
  ev.Timestamp = requestlog::formatTimestamp(ctx.wallNow());
  ev.Command = request.command;
  ev.URL = logged.url;
  ev.FQDN = request.fqdn;
  ev.Value = requestlog::maybeValue(cfg, request.value);
  ev.ValueSHA256 = logged.valueDigest;
  ev.ValueLen = static_cast<std::int64_t>(request.value.size());
  return ev;
}

// The propagation check after a successful present, with its own log line; the exit
// code is the run's.
int waitForPropagation(const RunContext& ctx, const settings::Config& cfg, const Request& request,
                       const LoggedRequest& logged) {
  const auto start = ctx.monotonicNow();
  dnscheck::Request check;
  check.fqdn = request.fqdn;
  check.value = request.value;
  check.timeoutSeconds = cfg.PropagationTimeoutSeconds;
  for (const settings::Nameserver& server : cfg.PropagationNameservers) {
    check.nameservers.push_back(dnscheck::Server{server.Entry, server.Address, server.Port});
  }
  check.now = ctx.monotonicNow;
  const dnscheck::Outcome outcome = dnscheck::checkPropagation(check);
  const std::int64_t durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(ctx.monotonicNow() - start).count();

  requestlog::LogEvent line = buildEvent(ctx,
                                         outcome.served ? requestlog::propagationSuccessTemplate()
                                                        : requestlog::propagationErrorTemplate(),
                                         cfg, request, logged);
  line.DurationMs = durationMs;
  if (!outcome.served) line.Error = outcome.message;
  for (const dnscheck::AddressResult& server : outcome.servers) {
    line.Servers.push_back(requestlog::ServerEntry{server.name, server.address, server.served});
  }
  requestlog::logJSON(cfg, line);
  if (!outcome.served) return fatalf(ctx, outcome.message);
  return kExitOK;
}

}  // namespace

int run(const RunContext& ctx) {
  base::Result<settings::Config> loaded = settings::loadConfig(ctx.env);
  if (!loaded) return fatalf(ctx, "config error: " + loaded.error().message());
  const settings::Config cfg = std::move(loaded).value();

  auto parsed = parseCommandLine(ctx.args);
  if (const Stop* stop = std::get_if<Stop>(&parsed)) {
    if (stop->exitCode == kExitUsage) return printUsageAndExit(ctx);
    return fatalf(ctx, stop->message);
  }
  const Request& request = std::get<Request>(parsed);

  // The measured interval starts before the first log line is built, so it covers
  // building and writing it.
  const auto start = ctx.monotonicNow();
  const LoggedRequest logged{broker::redactURL(cfg.BrokerURL + request.path),
                             requestlog::maybeValueHash(request.command, request.value)};
  requestlog::logJSON(cfg,
                      buildEvent(ctx, requestlog::requestStartTemplate(), cfg, request, logged));

  // Only provision prints anything of the answer's data.
  const auto dataUse =
      request.command == "provision" ? broker::DataUse::listing : broker::DataUse::none;
  broker::BrokerResult result = broker::callBroker(cfg, request.path, request.payload, dataUse);
  const auto elapsed = ctx.monotonicNow() - start;
  const std::int64_t durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();

  requestlog::LogEvent closing = buildEvent(
      ctx, result.Error ? requestlog::requestErrorTemplate() : requestlog::requestSuccessTemplate(),
      cfg, request, logged);
  closing.HTTPStatus = result.HTTPStatus;
  closing.DurationMs = durationMs;
  closing.ResponseStatus = result.Response.Status;
  closing.ResponseError = result.Response.Error;
  if (result.Error) closing.Error = result.Error->message();
  requestlog::logJSON(cfg, closing);

  if (result.Error) return fatalf(ctx, "broker call failed: " + result.Error->message());
  // Only present waits for its record; cleanup and provision never do.
  if (request.command == "present" && cfg.PropagationTimeoutSeconds > 0) {
    const int code = waitForPropagation(ctx, cfg, request, logged);
    if (code != kExitOK) return code;
  }
  printSuccess(ctx, request.command, result.Response);
  return kExitOK;
}

}  // namespace cmd
