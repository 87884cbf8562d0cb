// Placeholder until the transport lands.
#include "broker/broker.h"
#include "json/writer.h"

namespace broker {

// Hands both members to the writer unconditionally, fqdn first, without checking either one here,
// so a caller that needs non-empty values must check them beforehand.
std::string encodeRequest(const ACMERequest& request) {
  return json::ObjectWriter().string("fqdn", request.FQDN).string("value", request.Value).finish();
}

BrokerResult callBroker(settings::Config, std::string_view, const std::optional<ACMERequest>&) {
  BrokerResult result;
  result.error = base::Error("not implemented");
  return result;
}

}  // namespace broker
