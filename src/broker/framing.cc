#include "broker/framing.h"

#include <algorithm>

#include "broker/http_wire.h"

namespace broker {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// The CR LF that ends a chunk's data comes before the next size line.
std::size_t endOfPreviousChunk(std::string_view pending) {
  return pending.starts_with(kLineEnd) ? kLineEnd.size() : 0;
}

}  // namespace

bool chunkedIsTheOnlyCoding(std::string_view transferEncoding) {
  int codings = 0;
  bool chunked = false;
  for (;;) {
    const std::size_t comma = transferEncoding.find(',');
    const std::string_view element = trimBlanks(transferEncoding.substr(0, comma));
    if (!element.empty()) {
      ++codings;
      chunked = equalsIgnoringASCIICase(element, "chunked");
    }
    if (comma == std::string_view::npos) break;
    transferEncoding.remove_prefix(comma + 1);
  }
  return codings == 1 && chunked;
}

std::size_t ChunkFeed::window(std::string_view pending) const {
  const std::size_t limit =
      trailerStart_ != 0 ? trailerStart_ + kMaxResponseHeaderBytes
                         : endOfPreviousChunk(pending) + kMaxChunkLineBytes + kLineEnd.size();
  return std::min(pending.size(), limit);
}

bool ChunkFeed::widen(std::string_view pending) {
  if (trailerStart_ != 0) return false;  // the trailer section is over its bound
  // The parser stops at a complete size line only when it is the last chunk's: it then
  // waits for the end of the trailer section.
  const std::size_t lineStart = endOfPreviousChunk(pending);
  const std::size_t lineEnd =
      pending.substr(lineStart, kMaxChunkLineBytes + kLineEnd.size()).find(kLineEnd);
  if (lineEnd == std::string_view::npos) return false;  // the size line is over its bound
  trailerStart_ = lineStart + lineEnd + kLineEnd.size();
  return true;
}

}  // namespace broker
