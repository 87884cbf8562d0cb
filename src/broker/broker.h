// The one HTTP exchange with the broker service.
//
// callBroker POSTs `payload` (or an empty body) to cfg.BrokerURL + path, follows
// redirects, decodes the first JSON value of the final response and classifies the
// outcome. It prints nothing, never throws and always returns all three results:
//   - Error set exactly when the outcome is not success; its message is one of
//     "marshal request: ...", "build request: parse \"URL\": ...",
//     "http post: Post \"URL\": ...", "status %d: %s", "status %d", "api error: %s",
//     "api returned status %q". A password in a URL shows as "***"; the API key never
//     appears.
//   - HTTPStatus is the final response's code, 0 when none arrived.
//   - Response is empty unless a response body was decoded; its Data is kept as far
//     as `dataUse` says.
//   - running out of memory anywhere in the exchange (an allocation in the C++
//     runtime, zlib or OpenSSL) is the error "out of memory", with the status code
//     of the final response if one arrived and an empty response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "broker/api.h"
#include "settings/config.h"

namespace broker {

struct BrokerResult {
  APIResponse Response;
  std::int64_t HTTPStatus = 0;
  std::optional<base::Error> Error;
};

// `dataUse` says how much of the answer's "data" the caller reads: the run sequence
// passes what its command prints, so that data nobody reads is never held.
BrokerResult callBroker(const settings::Config& cfg, std::string_view path,
                        const std::optional<ACMERequest>& payload,
                        DataUse dataUse = DataUse::whole);

// The compact JSON form of an ACMERequest, exactly as it is sent.
std::string encodeRequest(const ACMERequest& request);

}  // namespace broker
