// Streaming gzip decompression of a response body.
//
// A GzipInflater takes the compressed body piece by piece and hands the inflated
// bytes to a consumer as they come out, so that nothing is held beyond one output
// buffer and inflating stops the moment the consumer has had enough. Concatenated
// gzip members are read one after the other. Corrupt or truncated input is not an
// error value: it just ends the output (see State); zlib running out of memory is
// told apart from it.
#pragma once

#include <zlib.h>

#include <functional>
#include <string_view>

namespace broker {

class GzipInflater {
 public:
  // Receives inflated bytes; returns false when it wants no more.
  using Consumer = std::function<bool(std::string_view)>;

  enum class State {
    reading,      // more input is welcome
    stopped,      // the consumer wants no more
    ended,        // a gzip member ended and no more input followed yet
    broken,       // the input is not valid gzip (or zlib failed)
    outOfMemory,  // zlib could not allocate what it needs
  };

  // zlib's own allocation hooks (z_stream's zalloc, zfree and opaque); all null, the
  // default, means zlib's malloc and free.
  struct Allocator {
    alloc_func alloc;
    free_func free;
    voidpf opaque;
  };

  explicit GzipInflater(Allocator allocator = {});
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Inflates `input`, handing the output to `consumer`. Once the state is stopped,
  // broken or outOfMemory, further input is ignored.
  State write(std::string_view input, const Consumer& consumer);

  // True when the input so far is complete gzip data (the last member ended).
  bool complete() const { return state_ == State::ended; }

  State state() const { return state_; }

 private:
  z_stream stream_{};
  bool initialised_ = false;
  State state_ = State::reading;
};

}  // namespace broker
