// How a response body is framed, and the bounds on the framing bytes a broker can
// make the tool hold.
//
// The tool sends no TE header, so the only transfer coding it takes is "chunked".
// A chunked body carries, besides its data, a size line before every chunk (with
// optional extensions) and after the last chunk a trailer section; the parser needs
// each of them whole before it can go on. ChunkFeed bounds them: a chunk-size line
// may hold at most kMaxChunkLineBytes, the trailer section at most
// kMaxResponseHeaderBytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace broker {

// A chunk-size line, with its extensions, without the CR LF that ends it.
inline constexpr std::size_t kMaxChunkLineBytes = std::size_t{64} * 1024;

// True when the Transfer-Encoding field lines of a response, joined with ", ", name
// exactly one transfer coding and it is "chunked" (in any letter case). Empty list
// elements are passed over, as the list syntax of HTTP allows; blanks and tabs around
// an element do not count. Any other coding, a coding with parameters, "chunked"
// twice and an empty list are not.
bool chunkedIsTheOnlyCoding(std::string_view transferEncoding);

// Says how many of the bytes the parser has not taken yet it may be offered at once,
// so that no size line and no trailer section beyond its bound is ever buffered
// whole. One ChunkFeed serves one body.
//
// The window covers one size line of the largest size (after the CR LF that ends the
// previous chunk's data) or, once the last chunk's line has been seen, that line and a
// trailer section of the largest size. A parser that takes nothing of a full window
// is waiting for bytes beyond it: widen() then tells the trailer apart from a size
// line that is too long.
class ChunkFeed {
 public:
  // How many bytes of `pending` (the bytes the parser has not taken, in order) to
  // offer the parser.
  std::size_t window(std::string_view pending) const;

  // Called when the parser took nothing of a window shorter than `pending`. Returns
  // true when the window now covers more (the last chunk's line is complete and its
  // trailer section follows), false when a bound has been passed.
  bool widen(std::string_view pending);

 private:
  // Where the trailer section starts in `pending`, once the last chunk's line has been
  // seen; 0 before.
  std::size_t trailerStart_ = 0;
};

}  // namespace broker
