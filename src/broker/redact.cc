/*
 * Replaces the password in a URL with "***" so that the URL can be shown in messages. redactURL
 * takes exact offsets from the parsed reference, or falls back to unparsablePasswordRange when
 * parsing fails; hideRange does the replacing in both cases. hidePiece applies a range of the
 * whole text to an excerpt.
 */
#include "broker/redact.h"

#include <algorithm>

#include "broker/broker.h"
#include "broker/request_url.h"

namespace broker {

std::optional<ByteRange> unparsablePasswordRange(std::string_view text) {
  const std::size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::nullopt;
  const std::size_t colon = text.find(':', slashes + 2);
  // The last "@" counts, as a password may hold one: "//u:p@q@h" gives [4, 7), which is "p@q".
  const std::size_t at = text.rfind('@');
  if (colon == std::string_view::npos || at == std::string_view::npos || at < colon) {
    return std::nullopt;
  }
  return ByteRange{colon + 1, at};
}

std::string hideRange(std::string_view text, std::optional<ByteRange> hidden) {
  if (!hidden) return std::string(text);
  std::string out(text.substr(0, hidden->begin));
  out += "***";
  out += text.substr(hidden->end);
  return out;
}

std::string hidePiece(std::string_view piece, std::size_t offset, std::optional<ByteRange> hidden) {
  if (!hidden) return std::string(piece);
  const std::size_t end = offset + piece.size();
  // Clamped to the piece: offset 10, 5 bytes and hidden [12, 20) give [12, 15), so local bytes [2,
  // 5). Without overlap both ends meet.
  const std::size_t from = std::clamp(hidden->begin, offset, end);
  const std::size_t to = std::clamp(hidden->end, offset, end);
  if (from >= to) return std::string(piece);
  return hideRange(piece, ByteRange{from - offset, to - offset});
}

std::string redactURL(std::string_view url) {
  auto parsed = parseReference(url);
  if (!parsed) return hideRange(url, unparsablePasswordRange(url));

  // A URL that parses changes in the password of its user information alone. The
  // authority follows "scheme://", or "//" at the start of a reference (a Location
  // header may name another host that way).
  const URLReference& ref = parsed.value();
  if (!ref.hasUserInfo) return std::string(url);
  const std::size_t authorityBegin = ref.scheme.empty() ? 2 : ref.scheme.size() + 3;
  const std::string_view authority = ref.authority;
  const std::size_t at = authority.rfind('@');
  // Searching only before the "@" keeps a port's colon, as in "u@h:80", from counting.
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return hideRange(url, ByteRange{authorityBegin + colon + 1, authorityBegin + at});
}

}  // namespace broker
