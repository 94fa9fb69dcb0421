#pragma once
// The one error value of the system: a user-visible text and, optionally, the
// cause it wraps, so that callers can ask what an error was caused by.
// A default-constructed Error means "no error".

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace vandril {

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;

  /// A root error whose whole message is `text`.
  static Error New(std::string text);
  /// A root error that records a system errno beside its text.
  static Error Errno(std::string text, int sys_errno);
  /// `text` is the whole message (the caller formats the cause into it);
  /// `cause` stays reachable through cause().
  static Error Wrap(std::string text, Error cause);

  /// True when this holds an error.
  explicit operator bool() const noexcept { return rep_ != nullptr; }
  bool ok() const noexcept { return rep_ == nullptr; }

  /// Exactly what a user may see; empty for "no error".
  const std::string& text() const noexcept;
  /// The wrapped cause, nullptr at the root or for "no error".
  const Error* cause() const noexcept;
  /// First errno along the chain, 0 if none.
  int sys_errno() const noexcept;

  /// True when this error or any cause along its chain satisfies `pred`.
  template <class Pred>
  bool Any(Pred pred) const {
    for (const Error* e = this; e != nullptr && *e; e = e->cause()) {
      if (pred(*e)) return true;
    }
    return false;
  }

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

struct Error::Rep {
  std::string text;
  Error cause;
  int sys_errno = 0;
};

/// Holds either a value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return std::holds_alternative<T>(v_); }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<Error>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace vandril
