// The answer decoder: any body, fed whole or in pieces of any size, decodes to the
// same answer without crashing, however deep or broken it is.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "broker/decode.h"

namespace {

bool sameAnswer(const broker::APIResponse& a, const broker::APIResponse& b) {
  return a.Status == b.Status && a.Error == b.Error && a.Data.has_value() == b.Data.has_value() &&
         (!a.Data || *a.Data == *b.Data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size for the split feeding.
  const std::size_t pieceSize = 1 + data[0] % 17;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  broker::APIResponse whole = broker::decodeAnswer(body);

  broker::AnswerDecoder decoder;
  bool wantsMore = true;
  for (std::size_t pos = 0; wantsMore && pos < body.size(); pos += pieceSize) {
    wantsMore = decoder.feed(body.substr(pos, pieceSize));
  }
  if (wantsMore) decoder.finish();
  broker::APIResponse split = decoder.take();
  if (!sameAnswer(whole, split)) std::abort();
  if (whole.Data) broker::destroyIteratively(std::move(*whole.Data));
  if (split.Data) broker::destroyIteratively(std::move(*split.Data));
  return 0;
}
