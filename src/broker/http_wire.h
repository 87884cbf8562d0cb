// HTTP/1.1 as it goes over the wire: the bytes a request's head may hold, how a
// response's body may be framed, and the bounds on what a server can make the tool hold.
// Pure functions of bytes; the connection that carries them is transport.h's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace broker {

// Response headers larger than this (per response) end the exchange.
inline constexpr std::size_t kMaxResponseHeaderBytes = 1 << 20;

// A server may announce progress with this many interim (1xx) responses, not more.
inline constexpr int kMaxInterimResponses = 5;

// A control byte as HTTP and URLs both define it (CTL of RFC 5234): below 0x20, or DEL.
bool isControlByte(char c);

// An HTTP token (RFC 9110): one or more letters, digits and !#$%&'*+-.^_`|~.
bool isToken(std::string_view s);

// A field value HTTP can carry as it is: no control byte other than tab.
bool isFieldValue(std::string_view s);

struct OutgoingRequest {
  std::string method;  // "POST" or "GET"
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // sent in this order, as given
  std::string body;                                         // sent as it is
};

// The bytes of `request` before its body, as they go on the wire: the request line
// "METHOD TARGET HTTP/1.1", then each field as "Name: value" in the order given,
// every line ended by CR LF, then an empty line. Values of any length are written as
// they are. Fails when the method or a field name is not an HTTP token, when the
// target is empty or holds a blank or control byte, and when a value holds a control
// byte other than tab; a refused value is reported by its field's name alone
// (`invalid header field value for "X-Api-Key"`), never shown.
base::Result<std::string> requestHead(const OutgoingRequest& request);

// The values of a field's lines as the one list they make together, joined with ", ".
std::string joinFieldLines(const std::vector<std::string>& lines);

// The cause for a response whose Transfer-Encoding cannot frame its body:
// `Transfer-Encoding "V" with Content-Length` when a Content-Length came too, else
// `unsupported Transfer-Encoding "V"`. V joins `lines` (the values of the header's
// Transfer-Encoding lines, in order) and `refusedLine` (one more that the parser
// refused before it could be kept) with ", ".
std::string transferEncodingFault(const std::vector<std::string>& lines,
                                  const std::optional<std::string>& refusedLine,
                                  bool contentLength);

// The value of the field line at the start of `unparsed`, the header bytes that a
// parser refused (it stops at the start of the line it refuses), without the blanks
// around it; continuation lines are joined with a blank. None when that line is no
// complete Transfer-Encoding line.
std::optional<std::string> refusedTransferEncoding(std::string_view unparsed);

}  // namespace broker
