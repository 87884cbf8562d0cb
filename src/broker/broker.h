// The one HTTP exchange with the broker service.
//
// callBroker POSTs `payload` (or an empty body) to cfg.BrokerURL + path, follows
// redirects, decodes the first JSON value of the final response and classifies the
// outcome. It prints nothing, never throws and always returns all three results:
//   - error set exactly when the outcome is not success; its message is one of
//     "marshal request: ...", "build request: parse \"URL\": ...",
//     "http post: Post \"URL\": ...", "status %d: %s", "status %d", "api error: %s",
//     "api returned status %q". A password in a URL shows as "***"; the API key never
//     appears.
//   - httpStatus is the final response's code, 0 when none arrived.
//   - response is empty unless a response body was decoded; its Data is kept as far
//     as `dataUse` says.
//   - running out of memory anywhere in the exchange (an allocation in the C++
//     runtime, zlib or OpenSSL) is the error "out of memory", with the status code
//     of the final response if one arrived and an empty response.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "settings/config.h"

namespace broker {

// The body of present and cleanup: {"fqdn":...,"value":...}.
struct ACMERequest {
  std::string FQDN;
  std::string Value;
};

// The broker's answer. Status and Error hold at most kMaxAnswerTextBytes of the
// broker's text, then " [cut]" (see decode.h). Data holds the "data" value as far as
// the caller reads it (DataUse); nullopt when absent or null.
struct APIResponse {
  std::string Status;
  std::string Error;
  std::optional<boost::json::value> Data;
};

// How much of the answer's "data" the caller reads, and so how much of it is kept in
// memory while the answer is read.
enum class DataUse {
  // Nothing: Data stays empty.
  none,
  // Exactly what the provisioned-domain listing reads. An object keeps only its
  // "domains" member and, while no "domains" member has come, its "provisioned"
  // member (the last of each): an array as its string elements that are not blank,
  // any other value as an empty value of its kind (null stays null). Any other value
  // of "data" is kept as an empty value of its kind.
  listing,
  // The whole value.
  whole,
};

struct BrokerResult {
  APIResponse response;
  std::int64_t httpStatus = 0;
  std::optional<base::Error> error;
};

// `dataUse` says how much of the answer's "data" the caller reads: the run sequence
// passes what its command prints, so that data nobody reads is never held.
BrokerResult callBroker(settings::Config cfg, std::string_view path,
                        const std::optional<ACMERequest>& payload,
                        DataUse dataUse = DataUse::whole);

// The compact JSON form of an ACMERequest, exactly as it is sent.
std::string encodeRequest(const ACMERequest& request);

// `url` with the password of its user information, if it has one, replaced by "***";
// nothing else changes.
std::string redactURL(std::string_view url);

}  // namespace broker
