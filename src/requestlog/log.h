// The request log: an append-only file of JSON lines, two per run that reaches the
// broker call (request_start, then request_error or request_success).
//
// Writing is best effort: logJSON swallows every failure and never prints. The
// challenge value is recorded as its SHA-256 digest and byte length; the value itself
// only when LogFullValue is on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/config.h"

namespace requestlog {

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
};

// Empty templates of the three events: only Level, Event and (for success) Success set.
LogEvent requestStartTemplate();
LogEvent requestErrorTemplate();
LogEvent requestSuccessTemplate();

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

// The directory part of `path`, cleaned lexically: separators collapsed, "." dropped,
// ".." resolved against the element before it; "." when there is no separator.
std::string parentDirectory(std::string_view path);

// The longest line handed to one write call: Linux writes at most 2 GiB less one page
// in one call; this bound holds for pages of up to 64 KiB.
inline constexpr std::uint64_t kMaxWriteBytes = 0x7fff0000;

// What the open log file is, as far as writing one line to it goes.
struct LogTarget {
  enum class Kind { Regular, Pipe, Other };
  static constexpr std::uint64_t kNoLimit = UINT64_MAX;
  Kind kind = Kind::Regular;
  std::uint64_t size = 0;              // bytes in a regular file now
  std::uint64_t sizeLimit = kNoLimit;  // the process's file-size limit
  std::uint64_t pipeAtomic = 0;        // the most a pipe takes in one piece
};

// The longest line that one write can put into `target` whole: a regular file keeps
// under the file-size limit (a write across it is cut short), a pipe takes only
// `pipeAtomic` bytes in one piece, and no write exceeds kMaxWriteBytes. A longer line
// is left out rather than torn.
std::uint64_t wholeWriteRoom(const LogTarget& target);

// Appends `ev` as one line to cfg.LogPath: makes the parent directory (0755) with its
// missing parents, opens the file append-only (created 0644) without waiting for a
// reader of a named pipe, hands the whole line to one write call with termination
// signals held off, closes it. A line longer than wholeWriteRoom is not written.
// Every failure is ignored.
void logJSON(settings::Config cfg, LogEvent ev);

}  // namespace requestlog
