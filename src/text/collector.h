// Collecting a text that arrives in parts as UTF-8, up to a cap.
//
// A TextCollector takes the parts of one text and keeps it as UTF-8 in which every
// invalid byte is replaced by U+FFFD (as sanitizeUTF8 does), keeping whole characters
// up to `cap` bytes of that output and dropping the rest as it arrives: a huge text is
// never held whole. A character split between parts is held until it is complete, so
// the parts decode as the whole text would.
//
// With `watchBlank`, white space (isWhiteSpace) before the first other character is held
// only while it fits the cap: a text that turns out blank is usually of no use, so its
// white space need not be held whole to find that out. Once such a prefix has outgrown
// the cap, a later character other than white space cuts the text.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace text {

class TextCollector {
 public:
  static constexpr std::size_t kUncapped = std::numeric_limits<std::size_t>::max();

  // Starts a new text, dropping anything held.
  void start(std::size_t cap, bool watchBlank = false);

  // True between start() and take() or release().
  bool active() const { return active_; }
  // True once the text has outgrown the cap.
  bool cut() const { return cut_; }
  // True while nothing but white space has come (only when watching for it).
  bool blank() const { return blank_; }

  // Adds the next part of the text.
  void append(std::string_view part);

  // Ends the text: a character still incomplete counts as invalid bytes. Returns the
  // text and sets `cut` to whether it outgrew the cap.
  std::string take(bool& cut);

  // Drops the text and gives its memory back.
  void release();

 private:
  std::size_t consume(std::string_view s, bool last);
  void grow(std::size_t more);
  void keepBlank(std::string_view bytes);
  bool endBlank();

  std::string text_;
  std::string partial_;  // the start of a character whose other bytes are to come
  std::size_t cap_ = kUncapped;
  bool cut_ = false;
  bool active_ = false;
  bool blank_ = false;         // watching white space, and nothing else has come yet
  bool blankDropped_ = false;  // that white space outgrew the cap and was let go
};

}  // namespace text
