#include "broker/decode.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "broker/json_prepass.h"
#include "text/collector.h"
#include "text/unicode.h"

namespace broker {

namespace {

// No key longer than this can match a member that is kept ("provisioned" is 11
// bytes, "status" folded with long s 8), so no longer key is held.
constexpr std::size_t kMaxKeyBytes = 32;
constexpr std::size_t kUncapped = text::TextCollector::kUncapped;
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
  text::TextCollector text_;   // the current string or key, when it matters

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

base::Result<APIResponse> AnswerDecoder::takeResult() {
  if (impl_->outOfMemory) return base::Error::outOfMemory();
  if (!complete()) return APIResponse{};
  return std::move(impl_->parser.handler().pending());
}

APIResponse AnswerDecoder::take() {
  auto answer = takeResult();
  return answer ? std::move(answer).value() : APIResponse{};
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
