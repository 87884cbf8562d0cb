// Streaming decoder for the broker's answer (the first JSON value of a body).
//
// The body is fed piece by piece as it arrives. Only the first JSON value counts:
// white space before it is skipped and nothing after it is looked at, so feed()
// reports when more input cannot change the result and the caller stops reading.
// The result is empty unless that value is one complete, well-formed object; then
// its members fill the answer:
//   - keys match "status", "error" and "data" exactly, else without regard to case;
//   - Status and Error take strings only; any other type, null included, is skipped
//     and leaves the field as it was;
//   - Data takes any value; null clears it;
//   - several members for one field apply in order (the last that fits wins);
//   - invalid UTF-8 in strings and keys becomes U+FFFD (per byte).
// Nesting deeper than 10000 levels makes the body undecodable. Nothing here fails:
// an undecodable body simply decodes to an empty answer.
#pragma once

#include <memory>
#include <string_view>

#include "broker/broker.h"

namespace broker {

// How deep arrays and objects may nest, the top-level object included.
inline constexpr std::size_t kMaxAnswerDepth = 10000;

class AnswerDecoder {
 public:
  AnswerDecoder();
  ~AnswerDecoder();
  AnswerDecoder(const AnswerDecoder&) = delete;
  AnswerDecoder& operator=(const AnswerDecoder&) = delete;

  // Feeds the next piece of the body. Returns false once no further input can change
  // the result: the first value is complete, is not an object, or cannot be decoded.
  bool feed(std::string_view piece);

  // Tells the decoder that the body ended cleanly.
  void finish();

  // The decoded answer; empty unless the body began with a complete object.
  APIResponse take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes a whole body at once.
APIResponse decodeAnswer(std::string_view body);

// Destroys `value` without recursion, however deeply it nests.
void destroyIteratively(boost::json::value value);

}  // namespace broker
