#include "broker/classify.h"

#include <string>

#include "text/quote.h"
#include "text/unicode.h"

namespace broker {

std::optional<base::Error> classifyOutcome(std::int64_t httpStatus, const APIResponse& response) {
  if (httpStatus < 200 || httpStatus > 299) {
    std::string message = "status " + std::to_string(httpStatus);
    // The broker's text reaches the operator's terminal: no control of its own goes with it.
    if (!response.Error.empty()) message += ": " + text::escapeControls(response.Error);
    return base::Error(std::move(message));
  }
  if (response.Status.empty() || text::toLower(response.Status) == "ok") return std::nullopt;
  if (!response.Error.empty()) {
    return base::Error("api error: " + text::escapeControls(response.Error));
  }
  return base::Error("api returned status " + text::quote(response.Status));
}

}  // namespace broker
