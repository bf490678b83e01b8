// Result<T> carries either a value or an Error, so failures travel as values
// instead of being dropped or thrown.
//
// Ownership: a Result owns its value or its error. Thread contract: none; a
// Result is a plain value, safe to move between threads but not to share
// mutably.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace toolbelt {

// Error is a failure described for an operator: the text is meant to be
// logged as it stands and never holds a secret.
struct Error {
  std::string Message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool Ok() const { return v_.index() == 0; }
  explicit operator bool() const { return Ok(); }

  T& Value() & {
    assert(Ok());
    return std::get<0>(v_);
  }
  const T& Value() const& {
    assert(Ok());
    return std::get<0>(v_);
  }
  T&& Value() && {
    assert(Ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }
  T& operator*() & { return Value(); }

  const Error& Err() const {
    assert(!Ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

// Status is a Result with nothing to carry on success.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::move(error)), ok_(false) {}  // NOLINT: implicit on purpose

  bool Ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& Err() const {
    assert(!ok_);
    return err_;
  }

 private:
  Error err_;
  bool ok_ = true;
};

}  // namespace toolbelt
