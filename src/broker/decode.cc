#include "broker/decode.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <string>
#include <vector>

#include "text/unicode.h"
#include "text/utf8.h"

namespace broker {

namespace json = boost::json;

namespace {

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

// Receives the parser's events and keeps what the answer needs. Members are
// collected into `pending`, which only counts once the top-level object closes.
// Depth 0 is outside any value, 1 is inside the top-level object.
class AnswerHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool finished() const { return complete_ || notAnObject_; }
  bool complete() const { return complete_; }
  APIResponse& pending() { return pending_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) { return openContainer(); }
  bool on_object_end(std::size_t size, json::error_code&) {
    --depth_;
    if (capturing_) {
      dataStack_.push_object(size);
      finishCaptureIfDone();
    } else if (depth_ == 0) {
      complete_ = true;
    }
    return true;
  }

  bool on_array_begin(json::error_code&) {
    if (depth_ == 0) notAnObject_ = true;
    return openContainer();
  }
  bool on_array_end(std::size_t size, json::error_code&) {
    --depth_;
    if (capturing_) {
      dataStack_.push_array(size);
      finishCaptureIfDone();
    }
    return true;
  }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (wantsKey()) text_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    if (!wantsKey()) return true;
    text_.append(part.data(), part.size());
    const std::string key = text::sanitizeUTF8(text_);
    text_.clear();
    if (capturing_) {
      dataStack_.push_key(key);
    } else {
      field_ = fieldFor(key);
    }
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    if (wantsString()) text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view part, std::size_t, json::error_code&) {
    if (!onScalar() || !wantsString()) return true;
    text_.append(part.data(), part.size());
    std::string value = text::sanitizeUTF8(text_);
    text_.clear();
    if (capturing_) {
      dataStack_.push_string(value);
    } else if (field_ == Field::status) {
      pending_.Status = std::move(value);
    } else if (field_ == Field::error) {
      pending_.Error = std::move(value);
    } else {
      setData(json::value(json::string(value)));
    }
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  // Numbers are held as doubles, whatever their form.
  bool on_int64(std::int64_t v, json::string_view, json::error_code&) {
    return onNumber(static_cast<double>(v));
  }
  bool on_uint64(std::uint64_t v, json::string_view, json::error_code&) {
    return onNumber(static_cast<double>(v));
  }
  bool on_double(double v, json::string_view, json::error_code&) { return onNumber(v); }

  bool on_bool(bool v, json::error_code&) {
    if (!onScalar()) return true;
    if (capturing_) {
      dataStack_.push_bool(v);
    } else if (field_ == Field::data && depth_ == 1) {
      setData(json::value(v));
    }
    return true;
  }
  bool on_null(json::error_code&) {
    if (!onScalar()) return true;
    if (capturing_) {
      dataStack_.push_null();
    } else if (field_ == Field::data && depth_ == 1) {
      if (pending_.Data) destroyIteratively(std::move(*pending_.Data));
      pending_.Data.reset();
    }
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Records a scalar at the top level (then the body is not an object) and tells
  // whether the scalar may matter.
  bool onScalar() {
    if (depth_ == 0) notAnObject_ = true;
    return depth_ == 1 || capturing_;
  }

  bool onNumber(double v) {
    if (!onScalar()) return true;
    if (capturing_) {
      dataStack_.push_double(v);
    } else if (field_ == Field::data) {
      setData(json::value(v));
    }
    return true;
  }

  bool openContainer() {
    if (depth_ == 1 && field_ == Field::data && !capturing_) {
      capturing_ = true;
      dataStack_.reset();
    }
    ++depth_;
    return true;
  }

  void finishCaptureIfDone() {
    if (depth_ != 1) return;
    capturing_ = false;
    setData(dataStack_.release());
  }

  void setData(json::value v) {
    if (pending_.Data) destroyIteratively(std::move(*pending_.Data));
    pending_.Data = std::move(v);
  }

  bool wantsKey() const { return depth_ == 1 || capturing_; }
  bool wantsString() const { return capturing_ || (depth_ == 1 && field_ != Field::none); }

  APIResponse pending_;
  std::size_t depth_ = 0;
  Field field_ = Field::none;  // the field of the current top-level member
  bool capturing_ = false;     // inside a container that becomes Data
  json::value_stack dataStack_;
  std::string text_;  // the parts of the current string or key
  bool complete_ = false;
  bool notAnObject_ = false;
};

json::parse_options answerParseOptions() {
  json::parse_options options;
  options.max_depth = kMaxAnswerDepth;
  options.allow_invalid_utf8 = true;  // each invalid byte becomes U+FFFD instead
  return options;
}

}  // namespace

struct AnswerDecoder::Impl {
  json::basic_parser<AnswerHandler> parser{answerParseOptions()};
  bool done = false;  // no more input is wanted
  bool failed = false;
};

AnswerDecoder::AnswerDecoder() : impl_(std::make_unique<Impl>()) {}

AnswerDecoder::~AnswerDecoder() {
  if (impl_) {
    if (auto& data = impl_->parser.handler().pending().Data) destroyIteratively(std::move(*data));
  }
}

bool AnswerDecoder::feed(std::string_view piece) {
  if (impl_->done) return false;
  json::error_code ec;
  try {
    impl_->parser.write_some(true, piece.data(), piece.size(), ec);
  } catch (const std::exception&) {
    impl_->failed = true;
  }
  if (ec) impl_->failed = true;
  impl_->done = impl_->failed || impl_->parser.handler().finished();
  return !impl_->done;
}

void AnswerDecoder::finish() {
  if (impl_->done) return;
  json::error_code ec;
  try {
    impl_->parser.write_some(false, nullptr, 0, ec);
  } catch (const std::exception&) {
    impl_->failed = true;
  }
  impl_->done = true;
}

APIResponse AnswerDecoder::take() {
  AnswerHandler& handler = impl_->parser.handler();
  if (!handler.complete()) return APIResponse{};
  return std::move(handler.pending());
}

APIResponse decodeAnswer(std::string_view body) {
  AnswerDecoder decoder;
  if (decoder.feed(body)) decoder.finish();
  return decoder.take();
}

void destroyIteratively(json::value value) {
  std::vector<json::value> work;
  work.push_back(std::move(value));
  while (!work.empty()) {
    json::value current = std::move(work.back());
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
