// The outcome of a call that got a final response: success or the error to report.
//
// For a code outside 200-299: "status %d: %s" (code, Error) or, with an empty Error,
// "status %d"; Status is not looked at. For 200-299: success when Status is empty or
// its lower-case form is exactly "ok"; otherwise "api error: %s" (Error) or, with an
// empty Error, "api returned status %q" (Status as received). Nothing is trimmed.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "broker/api.h"

namespace broker {

std::optional<base::Error> classifyOutcome(std::int64_t httpStatus, const APIResponse& response);

}  // namespace broker
