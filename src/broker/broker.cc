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
  if (causeText != cause.message()) cause = base::Error(std::move(causeText));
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

// What reading the final response's body gave.
struct Answer {
  APIResponse response;
  bool outOfMemory = false;
};

// Reads the final response's body into the answer. A body that breaks off, a
// corrupt compressed stream or a deadline just leaves the answer undecoded; running
// out of memory (in the transport, zlib or the decoder) is told apart from that.
Answer readAnswer(Transport& transport, bool gzip, DataUse dataUse) {
  AnswerDecoder decoder(dataUse);
  Answer answer;
  if (!gzip) {
    if (transport.readBody([&](std::string_view piece) { return decoder.feed(piece); })) {
      decoder.finish();
    }
  } else {
    GzipInflater inflater;
    const GzipInflater::Consumer toDecoder = [&](std::string_view piece) {
      return decoder.feed(piece);
    };
    const bool bodyComplete = transport.readBody([&](std::string_view piece) {
      const auto state = inflater.write(piece, toDecoder);
      return state == GzipInflater::State::reading || state == GzipInflater::State::ended;
    });
    if (bodyComplete && inflater.complete()) decoder.finish();
    answer.outOfMemory = inflater.state() == GzipInflater::State::outOfMemory;
  }
  answer.outOfMemory = answer.outOfMemory || decoder.outOfMemory() || transport.outOfMemory();
  if (!answer.outOfMemory) answer.response = decoder.take();
  return answer;
}

// The error of a call that ran out of memory. Its text fits the string's own buffer,
// so making it allocates nothing.
base::Error outOfMemory() { return base::Error("out of memory"); }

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
      result.Error =
          transport.outOfMemory() ? outOfMemory() : transportFailure(url.text, head.error());
      return;
    }
    const int status = head.value().status;
    const std::string& location = head.value().location;
    if (!isFollowedRedirect(status, location)) {
      result.HTTPStatus = status;
      Answer answer = readAnswer(transport, head.value().gzip, dataUse);
      if (answer.outOfMemory) {
        result.Error = outOfMemory();
        return;
      }
      result.Response = std::move(answer.response);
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
    result.Error = outOfMemory();
  }
  return result;
}

}  // namespace broker
