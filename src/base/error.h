// Error values and results: how every module reports failure to its caller.
//
// An Error carries one message and a code. A wrapping error puts a context prefix
// before the message of the error it wraps ("http post: " + inner), keeps its code and
// keeps the inner one reachable through cause(). Callers that act on the kind of a
// failure test the code, never the message. No exceptions cross a module boundary:
// functions return Result<T> (a value or an Error) or std::optional<Error> (none =
// success).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

// The kinds of failure that a caller may act on; everything else is `other`.
enum class ErrorCode {
  other,
  timeout,      // a deadline passed
  outOfMemory,  // an allocation failed
};

class Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::other)
      : message_(std::move(message)), code_(code) {}

  // The error "out of memory". Its text fits the string's own buffer, so making it
  // allocates nothing.
  static Error outOfMemory() { return Error("out of memory", ErrorCode::outOfMemory); }

  // An error whose message is `prefix` followed by the message of `inner`, with the
  // code of `inner`.
  static Error wrap(std::string_view prefix, Error inner) {
    Error outer(std::string(prefix) + inner.message_, inner.code_);
    outer.cause_ = std::make_shared<const Error>(std::move(inner));
    return outer;
  }

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  // The wrapped error, or nullptr for a plain error.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  ErrorCode code_;
  std::shared_ptr<const Error> cause_;
};

// A value of type T, or the Error that prevented it.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<T>(state_); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  const Error& error() const { return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace base
