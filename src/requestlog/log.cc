/*
 * Builds request-log records and appends them to the configured log file as JSON lines. An event
 * begins as one of the templates, which fix its level and event name; the timestamp, value and
 * hash helpers produce strings for its other fields. logJSON then has encodeEvent turn the record
 * into text and hands that to the platform layer. Nothing here fills in a missing timestamp, so it
 * must be set before logging. No state is kept between calls.
 */
#include "requestlog/log.h"

// The one-shot SHA-256 functions compute the digest directly; the EVP interface would
// first initialise OpenSSL's providers and read its configuration, which costs more
// than the rest of a plain-HTTP run's own work. They are deprecated, not removed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdio>
#include <vector>

#include "json/writer.h"
#include "platform/platform.h"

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

LogEvent propagationSuccessTemplate() {
  LogEvent ev;
  ev.Level = "info";
  ev.Event = "propagation_success";
  return ev;
}

LogEvent propagationErrorTemplate() {
  LogEvent ev;
  ev.Level = "error";
  ev.Event = "propagation_error";
  return ev;
}

std::string maybeValue(const settings::Config& cfg, std::string_view value) {
  return cfg.LogFullValue ? std::string(value) : std::string();
}

// The empty result makes encodeEvent leave out value_sha256. Without the test for an empty value,
// the log would show the digest of zero bytes as if a value had been present. The command match is
// exact and case-sensitive.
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
    // High nibble first, so a byte 0xAF becomes "af" and leading zeros are kept.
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
  // Always 0 to 999999999: for an instant 0.25 s before 1970 the floor is -1 s, leaving 750000000,
  // printed as 1969-12-31T23:59:59.75Z.
  const auto nanos = duration_cast<nanoseconds>(t - floor<seconds>(t)).count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(date.year()),
                        unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                        int(time.minutes().count()), int(time.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  // The zero padding keeps the decimal place: 5000000 ns gives ".005000000", trimmed to ".005". As
  // nanos is not zero, trimming stops at a non-zero digit before it reaches the dot.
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
  // An unsuccessful event has no success key at all, rather than a false one.
  if (ev.Success) w.boolean("success", true);
  number("duration_ms", ev.DurationMs);
  text("error", ev.Error);
  text("response_status", ev.ResponseStatus);
  text("response_error", ev.ResponseError);
  if (!ev.Servers.empty()) {
    std::string list = "[";
    for (const ServerEntry& server : ev.Servers) {
      // A length above 1 means an entry already follows the opening bracket.
      if (list.size() > 1) list.push_back(',');
      json::ObjectWriter entry;
      // Unlike the event's optional fields, all three keys are written for each server, so
      // "served": false stays visible.
      entry.string("name", server.Name)
          .string("address", server.Address)
          .boolean("served", server.Served);
      list += entry.finish();
    }
    list.push_back(']');
    w.raw("servers", list);
  }
  return w.finish();
}

void logJSON(const settings::Config& cfg, const LogEvent& ev) {
  std::string line = encodeEvent(ev);
  // Added before the write so that the record and its terminator go out in a single appendLine
  // call.
  line.push_back('\n');

  const std::string dir = platform::parentDirectory(cfg.LogPath);
  if (dir != "." && !dir.empty()) platform::makeDirectories(dir);
  platform::appendLine(cfg.LogPath, line);
}

}  // namespace requestlog
