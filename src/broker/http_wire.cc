/*
 * Builds the head of an HTTP/1.1 request and words the error for a response whose
 * Transfer-Encoding is refused. requestHead checks method, target and fields before it writes a
 * byte, so a failure yields no partial head. refusedTransferEncoding recovers the value of a line
 * the parser rejected, in the form transferEncodingFault takes as its last list item. The
 * functions share no state.
 */
#include "broker/http_wire.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>

#include "text/quote.h"

namespace broker {

namespace beast = boost::beast;

namespace {

bool isTokenByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool isControlByte(char c) {
  // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control byte
  // without this cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenByte);
}

bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c != '\t' && isControlByte(c); });
}

base::Result<std::string> requestHead(const OutgoingRequest& request) {
  if (!isToken(request.method)) return base::Error("invalid method " + text::quote(request.method));
  if (request.target.empty()) return base::Error("empty request target");
  for (char c : request.target) {
    // A blank would end the target early, and CR LF would start a new header line.
    if (c == ' ' || isControlByte(c)) return base::Error("invalid byte in request target");
  }
  // An upper bound for one allocation: "GET" and "/" give 17, plus 2 below is 19, for 18 bytes
  // written.
  std::size_t size = request.method.size() + request.target.size() + 13;
  for (const auto& [name, value] : request.fields) {
    if (!isToken(name)) return base::Error("invalid header field name " + text::quote(name));
    // The value may be a secret: only the field's name is told.
    if (!isFieldValue(value))
      return base::Error("invalid header field value for " + text::quote(name));
    size += name.size() + value.size() + 4;
  }
  std::string head;
  head.reserve(size + 2);
  head.append(request.method).append(" ").append(request.target).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : request.fields) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

std::string joinFieldLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const auto& value : lines) {
    // The test is on the text so far, so leading empty values leave no separator: "" and "chunked"
    // give "chunked".
    if (!joined.empty()) joined.append(", ");
    joined.append(value);
  }
  return joined;
}

std::string transferEncodingFault(const std::vector<std::string>& lines,
                                  const std::optional<std::string>& refusedLine,
                                  bool contentLength) {
  std::string value = joinFieldLines(lines);
  if (refusedLine) value.append(value.empty() ? "" : ", ").append(*refusedLine);
  if (contentLength) return "Transfer-Encoding " + text::quote(value) + " with Content-Length";
  return "unsupported Transfer-Encoding " + text::quote(value);
}

std::optional<std::string> refusedTransferEncoding(std::string_view unparsed) {
  constexpr std::string_view kName = "transfer-encoding:";
  if (unparsed.size() < kName.size() || !beast::iequals(unparsed.substr(0, kName.size()), kName)) {
    return std::nullopt;
  }
  std::string value;
  std::size_t at = kName.size();
  for (;;) {
    const std::size_t end = unparsed.find("\r\n", at);
    // Without its CR LF the line may be cut short, so even a value partly gathered is dropped.
    if (end == std::string_view::npos) return std::nullopt;
    if (!value.empty()) value.push_back(' ');
    value.append(unparsed.substr(at, end - at));
    at = end + 2;
    // A blank after CR LF continues the value: " a", then " b", gives " a  b", trimmed below to "a
    // b".
    if (at >= unparsed.size() || (unparsed[at] != ' ' && unparsed[at] != '\t')) break;
  }
  const std::size_t first = value.find_first_not_of(" \t");
  // Present but blank gives an empty string, not nullopt; substr would throw on npos.
  if (first == std::string::npos) return std::string();
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

}  // namespace broker
