// Errors as values: an Error carries a text and, where a system call failed, the errno behind it.
// Wrapping keeps the inner error, so callers can look through layers of context for the errno.
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // A failed system call: the text is "context: <system description>" (or only the description
  // when context is empty) and errno() reports `err`.
  static Error sys(int err, std::string_view context = {});
  // "%w": `text` is the complete message (usually prefix + inner.message()); the inner error is
  // kept so that sysErrno() and unwrap() see through the new layer.
  static Error wrap(std::string text, Error inner);

  const std::string& message() const { return text_; }
  // The errno of this error or of the first wrapped error that has one; 0 when none does.
  int sysErrno() const;
  const Error* unwrap() const { return inner_.get(); }

 private:
  std::string text_;
  int errno_ = 0;
  std::shared_ptr<const Error> inner_;
};

// Shaped like std::expected<T, Error> so it can be swapped for it later.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}

  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace base
