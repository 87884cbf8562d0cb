#include "broker/gzip.h"

#include <algorithm>

namespace broker {

namespace {
// Asks zlib for the gzip wrapper only (no raw deflate, no zlib header).
constexpr int kGzipWindowBits = 16 + MAX_WBITS;
constexpr std::size_t kOutputSize = std::size_t{16} * 1024;
}  // namespace

GzipInflater::GzipInflater(Allocator allocator) {
  stream_.zalloc = allocator.alloc;
  stream_.zfree = allocator.free;
  stream_.opaque = allocator.opaque;
  const int rc = inflateInit2(&stream_, kGzipWindowBits);
  initialised_ = rc == Z_OK;
  if (!initialised_) state_ = rc == Z_MEM_ERROR ? State::outOfMemory : State::broken;
}

GzipInflater::~GzipInflater() {
  if (initialised_) inflateEnd(&stream_);
}

GzipInflater::State GzipInflater::write(std::string_view input, const Consumer& consumer) {
  unsigned char output[kOutputSize];
  while (!input.empty()) {
    if (state_ == State::ended) {
      // Another member follows the one that ended.
      if (inflateReset(&stream_) != Z_OK) return state_ = State::broken;
      state_ = State::reading;
    }
    if (state_ != State::reading) break;
    // zlib counts in uInt: feed at most that much per call.
    const std::size_t chunk = std::min<std::size_t>(input.size(), std::size_t{1} << 30);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(chunk);
    bool outputFull = false;
    do {
      stream_.next_out = output;
      stream_.avail_out = sizeof output;
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      const std::size_t produced = sizeof output - stream_.avail_out;
      // A full buffer may mean zlib holds more output for this input.
      outputFull = stream_.avail_out == 0;
      if (produced > 0 &&
          !consumer(std::string_view(reinterpret_cast<const char*>(output), produced))) {
        state_ = State::stopped;
      } else if (rc == Z_STREAM_END) {
        state_ = State::ended;
      } else if (rc == Z_BUF_ERROR) {
        break;  // nothing more without more input
      } else if (rc == Z_MEM_ERROR) {
        state_ = State::outOfMemory;
      } else if (rc != Z_OK) {
        state_ = State::broken;
      }
    } while (state_ == State::reading && (stream_.avail_in > 0 || outputFull));
    input.remove_prefix(chunk - stream_.avail_in);
    // zlib made no progress with input left: never loop on it.
    if (state_ == State::reading && stream_.avail_in > 0) state_ = State::broken;
  }
  return state_;
}

}  // namespace broker
