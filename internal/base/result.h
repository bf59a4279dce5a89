// Error values and a small result type.
//
// Errors are values: a function that can fail returns `Error` (empty when it
// succeeded) or `Result<T>`. Nothing here throws. An error's text gets a short
// lower-case context in front of its cause when it travels upwards:
//   return Wrap("read CA " + path, err);   // "read CA /x: no such file"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarn::base {

class Error {
 public:
  // The empty error: success.
  Error() = default;
  // A failure with a message.
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  bool ok() const noexcept { return !failed_; }
  const std::string& message() const noexcept { return message_; }

  // "context: message"; wrapping success gives success.
  Error wrap(std::string_view context) const {
    if (ok()) return {};
    std::string m(context);
    m += ": ";
    m += message_;
    return Error(std::move(m));
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.failed_ == b.failed_ && a.message_ == b.message_;
  }

 private:
  bool failed_ = false;
  std::string message_;
};

inline Error Wrap(std::string_view context, const Error& cause) { return cause.wrap(context); }

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit on purpose
    if (error_.ok()) error_ = Error("unknown error");
  }

  bool ok() const noexcept { return value_.has_value(); }
  const Error& error() const noexcept { return error_; }

  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }
  const T& operator*() const& { return *value_; }
  T& operator*() & { return *value_; }

  T value_or(T fallback) const& { return value_ ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace quarn::base
