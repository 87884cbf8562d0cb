#include "broker/decode.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "broker/json_prepass.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace broker {

namespace {

// No key longer than this can match a member that is kept ("provisioned" is 11
// bytes, "status" folded with long s 8), so no longer key is held.
constexpr std::size_t kMaxKeyBytes = 32;
constexpr std::size_t kUncapped = std::numeric_limits<std::size_t>::max();
constexpr std::string_view kReplacement = "\xef\xbf\xbd";
constexpr std::string_view kCutMark = " [cut]";

enum class Field { none, status, error, data };

Field fieldFor(std::string_view key) {
  if (key == "status") return Field::status;
  if (key == "error") return Field::error;
  if (key == "data") return Field::data;
  if (text::equalFold(key, "status")) return Field::status;
  if (text::equalFold(key, "error")) return Field::error;
  if (text::equalFold(key, "data")) return Field::data;
  return Field::none;
}

// The length of the UTF-8 sequence that `lead` starts, 1 for any other byte.
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// True when `s` ends, from `pos` on, with the start of a valid UTF-8 sequence whose
// remaining bytes have not arrived yet.
bool endsInPartialSequence(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  const std::size_t have = s.size() - pos;
  if (sequenceLength(lead) <= have) return false;
  for (std::size_t k = 1; k < have; ++k) {
    const auto byte = static_cast<unsigned char>(s[pos + k]);
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (k == 1 && lead == 0xE0) low = 0xA0;
    if (k == 1 && lead == 0xED) high = 0x9F;
    if (k == 1 && lead == 0xF0) low = 0x90;
    if (k == 1 && lead == 0xF4) high = 0x8F;
    if (byte < low || byte > high) return false;
  }
  return true;
}

// Collects the parts of one string as UTF-8 in which every invalid byte is replaced
// by U+FFFD, keeping whole characters up to `cap` bytes and dropping the rest as it
// arrives. A character split between parts is held until it is complete.
//
// For a name of the listing (`watchBlank`), white space before the first other
// character is held only while it fits the cap: a name that turns out blank is never
// listed, so its white space need not be held whole to find that out. Once such a
// prefix has outgrown the cap, a later character other than white space cuts the text.
class TextCollector {
 public:
  void start(std::size_t cap, bool watchBlank = false) {
    text_.clear();
    partial_.clear();
    cap_ = cap;
    cut_ = false;
    active_ = true;
    blank_ = watchBlank;
    blankDropped_ = false;
  }
  bool active() const { return active_; }
  // True once the text has outgrown the cap.
  bool cut() const { return cut_; }
  // True while nothing but white space has come (only when watching for it).
  bool blank() const { return blank_; }

  void append(std::string_view raw) {
    // Complete a held partial character byte by byte; then go on in place.
    while (!partial_.empty() && !raw.empty() && !cut_) {
      partial_.push_back(raw.front());
      raw.remove_prefix(1);
      partial_.erase(0, consume(partial_, false));
    }
    if (!partial_.empty() || cut_) return;
    partial_.assign(raw.substr(consume(raw, false)));
  }

  // The text, and whether it was longer than the cap.
  std::string take(bool& cut) {
    consume(partial_, true);
    partial_.clear();
    cut = cut_;
    active_ = false;
    return std::move(text_);
  }

  void release() {
    std::string().swap(text_);
    std::string().swap(partial_);
    active_ = false;
  }

 private:
  // Takes the characters of `s` that are complete (all of them when `last`); returns
  // the bytes used.
  std::size_t consume(std::string_view s, bool last) {
    std::size_t pos = 0;
    while (pos < s.size() && !cut_) {
      std::size_t end = pos;
      while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80) ++end;
      if (end > pos && blank_) {
        std::size_t spaces = pos;
        while (spaces < end && text::isWhiteSpace(static_cast<unsigned char>(s[spaces]))) {
          ++spaces;
        }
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
      if (!last && endsInPartialSequence(s, pos)) break;
      const text::DecodedRune rune = text::decodeRune(s, pos);
      const std::string_view bytes = rune.valid ? s.substr(pos, rune.width) : kReplacement;
      if (blank_) {
        if (rune.valid && text::isWhiteSpace(rune.codePoint)) {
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

  // Makes room for `more` bytes. Under a cap, once the text has come near it, room for
  // the whole cap is made at once: a large block is touched only as it fills, whereas
  // each further doubling would hold the old and the new copy at the same time.
  void grow(std::size_t more) {
    if (cap_ == kUncapped || text_.size() + more <= text_.capacity()) return;
    if (text_.capacity() >= cap_ / 8) text_.reserve(cap_);
  }

  // White space before the first other character: held while it fits the cap.
  void keepBlank(std::string_view bytes) {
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
  bool endBlank() {
    blank_ = false;
    cut_ = blankDropped_;
    return !cut_;
  }

  std::string text_;
  std::string partial_;  // the start of a character whose other bytes are to come
  std::size_t cap_ = kUncapped;
  bool cut_ = false;
  bool active_ = false;
  bool blank_ = false;         // watching white space, and nothing else has come yet
  bool blankDropped_ = false;  // that white space outgrew the cap and was let go
};

// The members of a "data" object that the listing reads.
enum class ListingMember { none, domains, provisioned };

// Receives the parser's events and keeps what the answer needs. Members are
// collected into `pending`, which only counts once the top-level object closes.
// Depth 0 is outside any value, 1 is inside the top-level object.
//
// The names kept for the listing are held within `listingBound` bytes, each counted
// as its decoded bytes plus kListingNameOverhead, the name being read included.
// Names that can no longer be listed stop counting at once: a blank one, and those of
// a member that a later one replaces. When the names would pass the bound, the
// listing of that "data" member is given up: Data is left without a value and the
// rest of the member is only checked for well-formedness.
class AnswerHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  AnswerHandler(DataUse use, std::size_t listingBound) : use_(use), listingBound_(listingBound) {}

  bool finished() const { return complete_ || notAnObject_; }
  bool complete() const { return complete_; }
  APIResponse& pending() { return pending_; }

  // Drops everything held, without recursion.
  void release() {
    dropData();
    dataStack_.reset();
    pending_ = APIResponse{};
    text_.release();
    names_ = nullptr;
  }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code&) {
    openContainer(boost::json::kind::object);
    return true;
  }
  bool on_object_end(std::size_t size, boost::json::error_code&) {
    --depth_;
    if (capturing_) {
      dataStack_.push_object(size);
      finishCaptureIfDone();
    } else if (depth_ == 1) {
      inListingObject_ = false;
      member_ = ListingMember::none;
    } else if (depth_ == 0) {
      complete_ = true;
    }
    return true;
  }

  bool on_array_begin(boost::json::error_code&) {
    openContainer(boost::json::kind::array);
    return true;
  }
  bool on_array_end(std::size_t size, boost::json::error_code&) {
    --depth_;
    if (capturing_) {
      dataStack_.push_array(size);
      finishCaptureIfDone();
    } else if (depth_ == 2) {
      names_ = nullptr;
    }
    return true;
  }

  bool on_key_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    collectKey(part);
    return true;
  }
  bool on_key(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    if (!collectKey(part)) return true;
    bool tooLong = false;
    const std::string key = text_.take(tooLong);
    if (capturing_) {
      dataStack_.push_key(key);
    } else if (depth_ == 1) {
      field_ = tooLong ? Field::none : fieldFor(key);
    } else {
      startListingMember(tooLong ? std::string_view() : std::string_view(key));
    }
    return true;
  }

  bool on_string_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    // A name that has passed the bound ends the listing now, not at its end.
    if (collectString(part) && readingName() && text_.cut()) abandonListing();
    return true;
  }
  bool on_string(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    if (depth_ == 0) notAnObject_ = true;
    const bool collected = collectString(part);
    if (collected && readingName()) {
      keepName();
      return true;
    }
    bool cut = false;
    std::string value = collected ? text_.take(cut) : std::string();
    if (capturing_) {
      dataStack_.push_string(value);
    } else if (depth_ == 1 && (field_ == Field::status || field_ == Field::error)) {
      if (cut) value += kCutMark;
      (field_ == Field::status ? pending_.Status : pending_.Error) = std::move(value);
    } else {
      onKept(boost::json::string(value));
    }
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  // Numbers are held as doubles, whatever their form.
  bool on_int64(std::int64_t v, boost::json::string_view, boost::json::error_code&) {
    return onNumber(static_cast<double>(v));
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view, boost::json::error_code&) {
    return onNumber(static_cast<double>(v));
  }
  bool on_double(double v, boost::json::string_view, boost::json::error_code&) {
    return onNumber(v);
  }

  bool on_bool(bool v, boost::json::error_code&) {
    if (depth_ == 0) notAnObject_ = true;
    if (capturing_) {
      dataStack_.push_bool(v);
    } else {
      onKept(boost::json::value(v && use_ == DataUse::whole));
    }
    return true;
  }
  bool on_null(boost::json::error_code&) {
    if (depth_ == 0) notAnObject_ = true;
    if (capturing_) {
      dataStack_.push_null();
    } else {
      onKept(boost::json::value(nullptr));
    }
    return true;
  }

  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // At a string element of the array whose names are kept.
  bool readingName() const { return names_ != nullptr && depth_ == 3; }

  // The name just read: a blank one is never listed and costs nothing; one that
  // passes the bound ends the listing.
  void keepName() {
    bool cut = false;
    std::string name = text_.take(cut);
    if (text_.blank()) return;
    if (cut) {
      abandonListing();
      return;
    }
    held_ += name.size() + kListingNameOverhead;
    if (names_->size() == names_->capacity()) {
      // As for a long text: near the most names the bound leaves room for (each costs
      // at least one byte and the overhead), room for all of them is made at once.
      const std::size_t most =
          names_->size() + 1 + (listingBound_ - held_) / (kListingNameOverhead + 1);
      if (names_->capacity() >= most / 8) names_->reserve(most);
    }
    names_->emplace_back(boost::json::string(name));
  }

  // What is left of the listing's bound for the name being read.
  std::size_t nameBudget() const {
    const std::size_t used = held_ + kListingNameOverhead;
    return used < listingBound_ ? listingBound_ - used : 0;
  }

  void abandonListing() {
    text_.release();
    dropData();
  }

  bool onNumber(double v) {
    if (depth_ == 0) notAnObject_ = true;
    if (capturing_) {
      dataStack_.push_double(v);
    } else {
      onKept(boost::json::value(use_ == DataUse::whole ? v : 0.0));
    }
    return true;
  }

  // A scalar outside the whole-value capture: the value of a top-level "data"
  // member, or of a listing member. Under DataUse::listing, `v` is already reduced
  // to an empty value of its kind.
  void onKept(boost::json::value v) {
    if (depth_ == 1 && field_ == Field::data && use_ != DataUse::none) {
      dropData();
      if (!v.is_null()) pending_.Data = std::move(v);
    } else if (inListingMember()) {
      listingObject()[memberName()] = std::move(v);
    }
  }

  void openContainer(boost::json::kind kind) {
    if (depth_ == 0 && kind != boost::json::kind::object) notAnObject_ = true;
    if (!capturing_ && depth_ == 1 && field_ == Field::data && use_ != DataUse::none) {
      // A new "data" member replaces the earlier one whatever it holds: let that go now.
      dropData();
      if (use_ == DataUse::whole) {
        capturing_ = true;
        dataStack_.reset();
      } else if (kind == boost::json::kind::object) {
        pending_.Data = boost::json::object();
        inListingObject_ = true;
        listingHasDomains_ = false;
      } else {
        pending_.Data = boost::json::array();
      }
    } else if (inListingMember()) {
      boost::json::value& slot = listingObject()[memberName()];
      if (kind == boost::json::kind::array) {
        names_ = &slot.emplace_array();
      } else {
        slot.emplace_object();
      }
    }
    ++depth_;
  }

  void finishCaptureIfDone() {
    if (depth_ != 1) return;
    capturing_ = false;
    dropData();
    pending_.Data = dataStack_.release();
  }

  // A key inside a "data" object kept for the listing. "domains" decides whenever it
  // is present, so a "provisioned" member is neither kept once it has come nor
  // after it.
  void startListingMember(std::string_view key) {
    member_ = ListingMember::none;
    if (!inListingObject_ || depth_ != 2) return;
    boost::json::object& object = listingObject();
    if (key == "domains") {
      member_ = ListingMember::domains;
      listingHasDomains_ = true;
      object.erase("provisioned");
    } else if (key == "provisioned" && !listingHasDomains_) {
      member_ = ListingMember::provisioned;
    } else {
      return;
    }
    // The later member replaces the earlier one, whatever it holds. At most one of
    // the two holds names, and both have now gone.
    object.erase(memberName());
    held_ = 0;
  }

  // At the value of a "domains" or "provisioned" member of a kept "data" object.
  bool inListingMember() const {
    return inListingObject_ && depth_ == 2 && member_ != ListingMember::none;
  }
  boost::json::object& listingObject() { return pending_.Data->as_object(); }
  std::string_view memberName() const {
    return member_ == ListingMember::domains ? "domains" : "provisioned";
  }

  // Feeds a key part to the collector when the key may matter; false when it does not.
  bool collectKey(boost::json::string_view part) {
    std::size_t cap = 0;
    if (capturing_) {
      cap = kUncapped;
    } else if (depth_ == 1 || (depth_ == 2 && inListingObject_)) {
      cap = kMaxKeyBytes;
    } else {
      return false;
    }
    if (!text_.active()) text_.start(cap);
    text_.append(std::string_view(part.data(), part.size()));
    return true;
  }

  // Feeds a string part to the collector when the string's text is kept.
  bool collectString(boost::json::string_view part) {
    std::size_t cap = 0;
    if (readingName()) {
      if (!text_.active()) text_.start(nameBudget(), true);
      text_.append(std::string_view(part.data(), part.size()));
      return true;
    }
    if (capturing_) {
      cap = kUncapped;
    } else if (depth_ == 1 && (field_ == Field::status || field_ == Field::error)) {
      cap = kMaxAnswerTextBytes;
    } else if (depth_ == 1 && field_ == Field::data && use_ == DataUse::whole) {
      cap = kUncapped;
    } else {
      return false;
    }
    if (!text_.active()) text_.start(cap);
    text_.append(std::string_view(part.data(), part.size()));
    return true;
  }

  void dropData() {
    names_ = nullptr;
    held_ = 0;
    inListingObject_ = false;
    member_ = ListingMember::none;
    if (pending_.Data) destroyIteratively(std::move(*pending_.Data));
    pending_.Data.reset();
  }

  const DataUse use_;
  APIResponse pending_;
  std::size_t depth_ = 0;
  Field field_ = Field::none;  // the field of the current top-level member
  TextCollector text_;         // the current string or key, when it matters

  // DataUse::whole: inside a container that becomes Data.
  bool capturing_ = false;
  boost::json::value_stack dataStack_;

  // DataUse::listing: inside a "data" object (whose members are at depth 2), the
  // listing member being read, and the array whose names are kept (depth 3).
  bool inListingObject_ = false;
  bool listingHasDomains_ = false;
  ListingMember member_ = ListingMember::none;
  boost::json::array* names_ = nullptr;
  const std::size_t listingBound_;
  std::size_t held_ = 0;  // the names in names_, counted against listingBound_

  bool complete_ = false;
  bool notAnObject_ = false;
};

boost::json::parse_options answerParseOptions() {
  boost::json::parse_options options;
  options.max_depth = kMaxAnswerDepth;
  options.allow_invalid_utf8 = true;  // each invalid byte becomes U+FFFD instead
  return options;
}

}  // namespace

struct AnswerDecoder::Impl {
  Impl(DataUse use, std::size_t listingBound) : parser(answerParseOptions(), use, listingBound) {}

  // Parses what the prepass made of the latest input; `more` is false at the end.
  void parse(bool more) {
    boost::json::error_code ec;
    try {
      parser.write_some(more, text.data(), text.size(), ec);
      if (ec) failed = true;
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    } catch (const std::length_error&) {
      // A string or array too large for the JSON library: too much to hold, too.
      outOfMemory = true;
    } catch (const std::exception&) {
      failed = true;
    }
    text.clear();
    if (outOfMemory) {
      parser.handler().release();
      std::string().swap(text);
    }
    done = failed || outOfMemory || parser.handler().finished();
  }

  boost::json::basic_parser<AnswerHandler> parser;
  JSONPrepass prepass;
  std::string text;   // the prepass's output, handed to the parser
  bool done = false;  // no more input is wanted
  bool failed = false;
  bool outOfMemory = false;
};

AnswerDecoder::AnswerDecoder(DataUse dataUse, std::size_t listingBound)
    : impl_(std::make_unique<Impl>(dataUse, listingBound)) {}

AnswerDecoder::~AnswerDecoder() {
  if (impl_) impl_->parser.handler().release();
}

bool AnswerDecoder::feed(std::string_view piece) {
  if (impl_->done) return false;
  try {
    impl_->prepass.write(piece, impl_->text);
  } catch (const std::bad_alloc&) {
    impl_->outOfMemory = true;
  }
  impl_->parse(true);
  return !impl_->done;
}

void AnswerDecoder::finish() {
  if (impl_->done) return;
  try {
    impl_->prepass.finish(impl_->text);
  } catch (const std::bad_alloc&) {
    impl_->outOfMemory = true;
  }
  impl_->parse(false);
  impl_->done = true;
}

bool AnswerDecoder::complete() const {
  return !impl_->outOfMemory && impl_->parser.handler().complete();
}

bool AnswerDecoder::outOfMemory() const { return impl_->outOfMemory; }

APIResponse AnswerDecoder::take() {
  if (!complete()) return APIResponse{};
  return std::move(impl_->parser.handler().pending());
}

APIResponse decodeAnswer(std::string_view body, DataUse dataUse, std::size_t listingBound) {
  AnswerDecoder decoder(dataUse, listingBound);
  if (decoder.feed(body)) decoder.finish();
  return decoder.take();
}

void destroyIteratively(boost::json::value value) {
  std::vector<boost::json::value> work;
  work.push_back(std::move(value));
  while (!work.empty()) {
    boost::json::value current = std::move(work.back());
    work.pop_back();
    // Moving a child out leaves null behind, so `current` dies shallow.
    if (auto* array = current.if_array()) {
      for (auto& element : *array) {
        if (element.is_structured()) work.push_back(std::move(element));
      }
    } else if (auto* object = current.if_object()) {
      for (auto& member : *object) {
        if (member.value().is_structured()) work.push_back(std::move(member.value()));
      }
    }
  }
}

}  // namespace broker
