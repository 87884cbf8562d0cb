#include <openssl/evp.h>

#include "broker/broker.h"
#include "broker/classify.h"
#include "broker/decode.h"
#include "broker/gzip.h"
#include "broker/http_wire.h"
#include "broker/redirect.h"
#include "broker/request_url.h"
#include "broker/transport.h"
#include "json/writer.h"
#include "text/quote.h"

namespace broker {

namespace {

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(data.data()),
                                      static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// "http post: Post "URL": cause", with the URL's password hidden, in the cause too.
base::Error transportFailure(std::string_view url, base::Error cause) {
  std::string causeText = redactCause(url, cause.message());
  if (causeText != cause.message()) cause = base::Error(std::move(causeText), cause.code());
  return base::Error::wrap(
      "http post: ",
      base::Error::wrap("Post " + text::quote(redactURL(url)) + ": ", std::move(cause)));
}

OutgoingRequest buildRequest(const RequestURL& url, const Hop& hop, const std::string& body,
                             const settings::Config& cfg) {
  OutgoingRequest request;
  request.method = hop.post ? "POST" : "GET";
  request.target = url.target;
  auto& fields = request.fields;
  fields.emplace_back("Host", url.hostHeader);
  fields.emplace_back("User-Agent", "dns-helper/1.0");
  if (hop.post) fields.emplace_back("Content-Length", std::to_string(body.size()));
  if (url.hasUserInfo) {
    fields.emplace_back("Authorization", "Basic " + base64(url.user + ":" + url.password));
  }
  fields.emplace_back("Content-Type", "application/json");
  if (hop.referer) fields.emplace_back("Referer", *hop.referer);
  if (hop.sendKey) fields.emplace_back("X-Api-Key", cfg.APIKey);
  fields.emplace_back("Accept-Encoding", "gzip");
  if (hop.post) request.body = body;
  return request;
}

// Why a request to `url` cannot be sent at all, checked before any byte goes out.
std::optional<base::Error> refuseBeforeSending(const RequestURL& url, const settings::Config& cfg) {
  if (url.scheme != "http" && url.scheme != "https") {
    return base::Error("unsupported protocol scheme " + text::quote(url.scheme));
  }
  // The value itself is a secret: only the header's name is reported.
  if (!isFieldValue(cfg.APIKey)) {
    return base::Error("invalid header field value for \"X-Api-Key\"");
  }
  if (url.hostName.empty()) return base::Error("http: no Host in request URL");
  return std::nullopt;
}

// The answer in the final response's body. A body that breaks off, a corrupt
// compressed stream or a deadline just leave it undecoded (empty); running out of
// memory (in the transport, zlib or the decoder) is the error, code outOfMemory.
base::Result<APIResponse> readAnswer(Transport& transport, bool gzip, DataUse dataUse) {
  AnswerDecoder decoder(dataUse);
  const GzipInflater::Consumer toDecoder = [&](std::string_view piece) {
    return decoder.feed(piece);
  };
  if (!gzip) {
    const BodyEnd body = transport.readBody(toDecoder);
    if (body.failure) return *body.failure;
    if (body.complete) decoder.finish();
  } else {
    GzipInflater inflater;
    const BodyEnd body = transport.readBody([&](std::string_view piece) {
      const auto state = inflater.write(piece, toDecoder);
      return state == GzipInflater::State::reading || state == GzipInflater::State::ended;
    });
    if (body.failure) return *body.failure;
    if (inflater.state() == GzipInflater::State::outOfMemory) return base::Error::outOfMemory();
    if (body.complete && inflater.complete()) decoder.finish();
  }
  return decoder.takeResult();
}

// Fills `result` as the exchange goes, so that its status code is known to the caller
// also when an allocation fails later.
void exchange(const settings::Config& cfg, const RequestURL& first, const std::string& body,
              DataUse dataUse, BrokerResult& result) {
  Transport transport(Deadline::after(cfg.Timeout, Deadline::Clock::now()), cfg.InsecureSkipVerify,
                      TrustSettings{cfg.SSLCertFile, cfg.SSLCertDir});
  RequestURL url = first;
  Hop hop;
  bool sawHTTPS = false;

  for (int sent = 1;; ++sent) {
    if (auto refusal = refuseBeforeSending(url, cfg)) {
      result.Error = transportFailure(url.text, *refusal);
      return;
    }
    auto head = transport.roundTrip(url, buildRequest(url, hop, body, cfg));
    if (!head) {
      // Running out of memory is told as it is: it is no fault of the broker's.
      const base::Error& failure = head.error();
      result.Error = failure.code() == base::ErrorCode::outOfMemory
                         ? failure
                         : transportFailure(url.text, failure);
      return;
    }
    const int status = head.value().status;
    const std::string& location = head.value().location;
    if (!isFollowedRedirect(status, location)) {
      result.HTTPStatus = status;
      auto answer = readAnswer(transport, head.value().gzip, dataUse);
      if (!answer) {
        result.Error = answer.error();
        return;
      }
      result.Response = std::move(answer).value();
      result.Error = classifyOutcome(status, result.Response);
      return;
    }

    transport.closeConnection();
    // The limit's message names the Location that was not followed, whatever it holds.
    if (auto stopped = redirectLimit(sent)) {
      result.Error = transportFailure(location, *stopped);
      return;
    }
    auto resolved = resolveLocation(url, location);
    if (!resolved) {
      result.Error = transportFailure(url.text, resolved.error());
      return;
    }
    auto next = parseRequestURL(resolved.value());
    if (!next) {
      result.Error = transportFailure(url.text, next.error());
      return;
    }
    auto nextRequest = nextHop({status, sent, sawHTTPS, hop, first, url, next.value()});
    if (!nextRequest) {
      result.Error = transportFailure(location, nextRequest.error());
      return;
    }
    sawHTTPS = sawHTTPS || url.scheme == "https";
    hop = std::move(nextRequest).value();
    url = std::move(next).value();
  }
}

}  // namespace

std::string encodeRequest(const ACMERequest& request) {
  return json::ObjectWriter().string("fqdn", request.FQDN).string("value", request.Value).finish();
}

BrokerResult callBroker(const settings::Config& cfg, std::string_view path,
                        const std::optional<ACMERequest>& payload, DataUse dataUse) {
  BrokerResult result;
  try {
    const std::string rawURL = cfg.BrokerURL + std::string(path);
    try {
      const std::string body = payload ? encodeRequest(*payload) : std::string();
      auto url = parseRequestURL(rawURL);
      if (!url) {
        result.Error = base::Error::wrap("build request: ", url.error());
        return result;
      }
      exchange(cfg, url.value(), body, dataUse, result);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      result = BrokerResult{};
      result.Error = transportFailure(rawURL, base::Error(e.what()));
    }
  } catch (const std::bad_alloc&) {
    // Whatever was being built is gone by now; the status code stays if it came.
    result.Response = APIResponse{};
    result.Error = base::Error::outOfMemory();
  }
  return result;
}

}  // namespace broker
