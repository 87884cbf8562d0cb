#include "text/collector.h"

#include "text/unicode.h"
#include "text/utf8.h"

namespace text {

namespace {
constexpr std::string_view kReplacement = "\xef\xbf\xbd";
}  // namespace

void TextCollector::start(std::size_t cap, bool watchBlank) {
  text_.clear();
  partial_.clear();
  cap_ = cap;
  cut_ = false;
  active_ = true;
  blank_ = watchBlank;
  blankDropped_ = false;
}

void TextCollector::append(std::string_view part) {
  // Complete a held partial character byte by byte; then go on in place.
  while (!partial_.empty() && !part.empty() && !cut_) {
    partial_.push_back(part.front());
    part.remove_prefix(1);
    partial_.erase(0, consume(partial_, false));
  }
  if (!partial_.empty() || cut_) return;
  partial_.assign(part.substr(consume(part, false)));
}

std::string TextCollector::take(bool& cut) {
  consume(partial_, true);
  partial_.clear();
  cut = cut_;
  active_ = false;
  return std::move(text_);
}

void TextCollector::release() {
  std::string().swap(text_);
  std::string().swap(partial_);
  active_ = false;
}

// Takes the characters of `s` that are complete (all of them when `last`); returns the
// bytes used.
std::size_t TextCollector::consume(std::string_view s, bool last) {
  std::size_t pos = 0;
  while (pos < s.size() && !cut_) {
    // A run of ASCII goes in at once.
    std::size_t end = pos;
    while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80) ++end;
    if (end > pos && blank_) {
      std::size_t spaces = pos;
      while (spaces < end && isWhiteSpace(static_cast<unsigned char>(s[spaces]))) ++spaces;
      keepBlank(s.substr(pos, spaces - pos));
      pos = spaces;
      if (pos == end) continue;
      if (!endBlank()) break;
    }
    if (end > pos) {
      const std::size_t room = cap_ - text_.size();
      if (end - pos > room) {
        grow(room);
        text_.append(s.substr(pos, room));
        cut_ = true;
        break;
      }
      grow(end - pos);
      text_.append(s.substr(pos, end - pos));
      pos = end;
      continue;
    }
    const DecodedRune rune = decodeRune(s, pos);
    if (!last && rune.truncated) break;
    const std::string_view bytes = rune.valid ? s.substr(pos, rune.width) : kReplacement;
    if (blank_) {
      if (rune.valid && isWhiteSpace(rune.codePoint)) {
        keepBlank(bytes);
        pos += rune.width;
        continue;
      }
      if (!endBlank()) break;
    }
    if (bytes.size() > cap_ - text_.size()) {
      cut_ = true;
      break;
    }
    grow(bytes.size());
    text_.append(bytes);
    pos += rune.width;
  }
  return pos;
}

// Makes room for `more` bytes. Under a cap, once the text has come near it, room for the
// whole cap is made at once: a large block is touched only as it fills, whereas each
// further doubling would hold the old and the new copy at the same time.
void TextCollector::grow(std::size_t more) {
  if (cap_ == kUncapped || text_.size() + more <= text_.capacity()) return;
  if (text_.capacity() >= cap_ / 8) text_.reserve(cap_);
}

// White space before the first other character: held while it fits the cap.
void TextCollector::keepBlank(std::string_view bytes) {
  if (blankDropped_) return;
  if (bytes.size() <= cap_ - text_.size()) {
    grow(bytes.size());
    text_.append(bytes);
    return;
  }
  blankDropped_ = true;
  std::string().swap(text_);
}

// The first character other than white space has come; false when the white space
// before it was too long to hold, which cuts the text.
bool TextCollector::endBlank() {
  blank_ = false;
  cut_ = blankDropped_;
  return !cut_;
}

}  // namespace text
