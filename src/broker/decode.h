// Streaming decoder for the broker's answer (the first JSON value of a body).
//
// The body is fed piece by piece as it arrives. Only the first JSON value counts:
// white space before it is skipped and nothing after it is looked at, so feed()
// reports when more input cannot change the result and the caller stops reading.
// The result is empty unless that value is one complete, well-formed object; then
// its members fill the answer:
//   - keys match "status", "error" and "data" exactly, else without regard to case;
//   - Status and Error take strings only; any other type, null included, is skipped
//     and leaves the field as it was. A text longer than kMaxAnswerTextBytes is cut
//     (see there) while it is read, so a huge one is never held whole;
//   - Data takes any value, kept as far as the DataUse says; null clears it. The
//     names kept for the listing are bounded (see kMaxListingBytes);
//   - several members for one field apply in order (the last that fits wins);
//   - invalid UTF-8 in strings and keys becomes U+FFFD (per byte), and so does a \u
//     escape of an unpaired UTF-16 surrogate;
//   - a number out of double range becomes ±infinity or ±0 (see json_prepass.h).
// The whole first value is checked for well-formedness, also where nothing of it is
// kept. Nesting deeper than kMaxAnswerDepth levels makes the body undecodable (the
// parser's stack stays bounded). Nothing here fails but an allocation: an undecodable
// body simply decodes to an empty answer, running out of memory is the error that
// takeResult() gives.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "broker/api.h"

namespace broker {

// How deep arrays and objects may nest, the top-level object included.
inline constexpr std::size_t kMaxAnswerDepth = 10000;

// The most bytes kept of the broker's status or error text, counted in the decoded
// text (escapes decoded, each invalid byte replaced by the 3 bytes of U+FFFD). A
// longer text keeps the whole characters that fit in this many bytes, and " [cut]" is
// appended: at most kMaxAnswerTextBytes + 6 bytes in all.
inline constexpr std::size_t kMaxAnswerTextBytes = 65536;

// The most bytes of names that DataUse::listing holds at any one moment, each name
// counted as its decoded bytes (as for kMaxAnswerTextBytes) plus
// kListingNameOverhead, the name being read included. Blank names never count, and
// names that a later "domains" or "provisioned" member replaces stop counting at once.
// When the names would pass this bound, the listing of that "data" member is given
// up: Data is left without a value, while status and error are decoded as ever. A
// later "data" member starts afresh.
inline constexpr std::size_t kMaxListingBytes = std::size_t{64} << 20;
inline constexpr std::size_t kListingNameOverhead = 16;

class AnswerDecoder {
 public:
  // `listingBound` is kMaxListingBytes but for tests.
  explicit AnswerDecoder(DataUse dataUse = DataUse::whole,
                         std::size_t listingBound = kMaxListingBytes);
  ~AnswerDecoder();
  AnswerDecoder(const AnswerDecoder&) = delete;
  AnswerDecoder& operator=(const AnswerDecoder&) = delete;

  // Feeds the next piece of the body. Returns false once no further input can change
  // the result: the first value is complete, is not an object, cannot be decoded, or
  // memory ran out.
  bool feed(std::string_view piece);

  // Tells the decoder that the body ended cleanly.
  void finish();

  // True when the body began with a complete, well-formed object.
  bool complete() const;

  // The decoded answer; empty unless the body began with a complete object. When memory
  // ran out while decoding, the error "out of memory" (code outOfMemory) instead; what
  // was held has then been released at once.
  base::Result<APIResponse> takeResult();

  // The answer of takeResult(), or an empty one when memory ran out.
  APIResponse take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes a whole body at once.
APIResponse decodeAnswer(std::string_view body, DataUse dataUse = DataUse::whole,
                         std::size_t listingBound = kMaxListingBytes);

// Destroys `value` without recursion, however deeply it nests.
void destroyIteratively(boost::json::value value);

}  // namespace broker
