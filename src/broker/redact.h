// Where a password lies in a URL that does not parse, for the messages that show
// such a URL (redactURL in broker.h covers every URL, parsable or not).
//
// A text that does not parse has no trustworthy user information: a password that
// holds "?", "/" or "#" ends the authority early, and the parser then reads part of
// the password as a port or a path. So the password is taken to run from the first
// ":" after the first "//" to the last "@" of the whole text. That may hide more than
// the password; it never hides less.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace broker {

// Bytes [begin, end) of a text.
struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The bytes to hide in `text` when it does not parse as a URL; nullopt when no ":"
// after "//" comes before an "@".
std::optional<ByteRange> unparsablePasswordRange(std::string_view text);

// `text` with the bytes of `hidden` replaced by one "***" (inserted even when the
// range is empty, as for "u:@h"); `text` unchanged without a range.
std::string hideRange(std::string_view text, std::optional<ByteRange> hidden);

// `piece`, which starts at byte `offset` of a text, with the bytes it shares with
// `hidden` replaced by one "***": what a message quotes from a hidden password stays
// hidden.
std::string hidePiece(std::string_view piece, std::size_t offset, std::optional<ByteRange> hidden);

}  // namespace broker
