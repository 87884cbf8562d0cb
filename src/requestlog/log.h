// The request log: an append-only file of JSON lines, two per run that reaches the
// broker call (request_start, then request_error or request_success), and a third,
// propagation_success or propagation_error, when a present was followed by the
// propagation check.
//
// Writing is best effort: logJSON swallows every failure and never prints. The
// challenge value is recorded as its SHA-256 digest and byte length; the value itself
// only when LogFullValue is on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings/config.h"

namespace requestlog {

// One server address asked by the propagation check.
struct ServerEntry {
  std::string Name;
  std::string Address;
  bool Served = false;
};

// One log record. Keys are written in field order; apart from the first three, a
// field that is empty, zero or false is left out of the line.
struct LogEvent {
  std::string Timestamp;
  std::string Level;
  std::string Event;
  std::string Command;
  std::string URL;
  std::string FQDN;
  std::string Value;
  std::string ValueSHA256;
  std::int64_t ValueLen = 0;
  std::int64_t HTTPStatus = 0;
  bool Success = false;
  std::int64_t DurationMs = 0;
  std::string Error;
  std::string ResponseStatus;
  std::string ResponseError;
  // The propagation check's addresses, as "servers": [{"name","address","served"}...],
  // left out when empty.
  std::vector<ServerEntry> Servers;
};

// Empty templates of the three events: only Level, Event and (for success) Success set.
LogEvent requestStartTemplate();
LogEvent requestErrorTemplate();
LogEvent requestSuccessTemplate();
// The propagation check's line: "info"/"propagation_success" or "error"/"propagation_error".
LogEvent propagationSuccessTemplate();
LogEvent propagationErrorTemplate();

// `value` when cfg.LogFullValue is on, else empty.
std::string maybeValue(const settings::Config& cfg, std::string_view value);
// sha256Hex(value), or empty for "provision" or an empty value.
std::string maybeValueHash(std::string_view command, std::string_view value);
// The SHA-256 digest of `s` as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view s);

// RFC 3339 in UTC with the nanosecond fraction trimmed of trailing zeros (no dot when
// the fraction is zero): 2025-06-01T08:30:00.25Z.
std::string formatTimestamp(std::chrono::system_clock::time_point t);

// The compact one-line JSON form of `ev`, without the line feed.
std::string encodeEvent(const LogEvent& ev);

// Appends `ev` as one line to cfg.LogPath: makes the parent directory (0755) with its
// missing parents, then appends the line whole or not at all (platform::appendLine:
// one write, never blocking on a named pipe, never torn by the file-size limit or a
// termination signal). Every failure is ignored.
void logJSON(const settings::Config& cfg, const LogEvent& ev);

}  // namespace requestlog
