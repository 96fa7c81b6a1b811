// Result types used across the framework API: errors are carried as a text with a kind, never thrown
// across the API boundary. The text is what users, pages and logs see; the kind says what sort of
// failure it was, so a caller further up can tell "bad input" from "not there" from a failed system
// call without parsing the text.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace fw {

enum class ErrorKind {
  Unknown,          // no kind given: the text is all there is
  InvalidArgument,  // the caller's input was refused (a command argument, a configuration value)
  NotFound,         // the thing asked for does not exist (a configuration entry, a window label)
  Unavailable,      // the thing exists in principle but is not there now (state not managed, plugin absent)
  Os,               // a system call failed; Error::os_errno holds its errno
};

struct Error {
  explicit Error(std::string text, ErrorKind error_kind = ErrorKind::Unknown, int error_number = 0)
      : message(std::move(text)), kind(error_kind), os_errno(error_number) {}

  std::string message;
  ErrorKind kind;
  int os_errno;  // the errno of a failed system call when kind is Os, else 0
};

// An error of no particular kind; most texts are made this way.
inline Error make_error(std::string message) { return Error(std::move(message)); }

inline Error invalid_argument(std::string message) { return Error(std::move(message), ErrorKind::InvalidArgument); }
inline Error not_found(std::string message) { return Error(std::move(message), ErrorKind::NotFound); }
inline Error unavailable(std::string message) { return Error(std::move(message), ErrorKind::Unavailable); }

// A failed system call: the text is given whole (it already names the call and usually the reason),
// the number is kept beside it.
inline Error os_error(int error_number, std::string message) {
  return Error(std::move(message), ErrorKind::Os, error_number);
}
// "<what>: <strerror(error_number)>", the usual shape of a failed call's text.
inline Error os_error_of(const std::string& what, int error_number) {
  return os_error(error_number, what + ": " + std::strerror(error_number));
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The text of the error; only on failure.
  const std::string& error() const { return std::get<1>(v_).message; }
  // The whole error, kind included; only on failure.
  const Error& error_info() const& { return std::get<1>(v_); }
  Error&& error_info() && { return std::get<1>(std::move(v_)); }
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}
  static Status success() { return Status(); }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // The text of the error; only on failure.
  const std::string& error() const { return error_->message; }
  // The whole error, kind included; only on failure.
  const Error& error_info() const& { return *error_; }
  Error&& error_info() && { return *std::move(error_); }

 private:
  std::optional<Error> error_;
};

namespace detail {
// What FW_TRY yields once it knows the outcome succeeded: the value, moved out, or nothing.
template <class T>
T take_value(Result<T>&& result) {
  return std::move(result).value();
}
inline void take_value(Status&&) {}
}  // namespace detail

}  // namespace fw

// FW_TRY(expr): evaluates a Result<T> or a Status; on failure returns its Error (text and kind) from
// the enclosing function, which must return a Result, a Status or an Error; otherwise the expression
// yields the value (nothing for a Status). A GNU statement expression, as GCC and Clang offer it;
// __extension__ keeps -Wpedantic quiet. Use it as a statement, an initialiser or the first operand
// of an expression, never after a part of the same expression that is already built (a braced
// initialiser's earlier member, an earlier argument): returning from inside the expression skips
// destroying those, and Clang leaks them.
#define FW_TRY(...)                                                      \
  __extension__({                                                        \
    auto fw_try_result_ = (__VA_ARGS__);                                 \
    if (!fw_try_result_) return std::move(fw_try_result_).error_info(); \
    ::fw::detail::take_value(std::move(fw_try_result_));                 \
  })
