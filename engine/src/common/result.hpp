#pragma once

#include <cassert>
#include <concepts>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace common {

// An expected failure: the short Chinese sentence the user reads, and an HTTP-like status where the
// failure has one (0 otherwise).
struct Error {
  std::string message;
  int status = 0;

  friend bool operator==(const Error&, const Error&) = default;
};

inline Error err(std::string message, int status = 0) { return Error{std::move(message), status}; }

// A value or a failure of type E. Failures are values in the engine: propagate them, never
// swallow them. Result<T> is the common form, whose failure is the user's Error; other layers
// (the network client) carry failures of their own type.
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }
  const std::string& message() const requires std::same_as<E, Error> { return error().message; }

 private:
  std::variant<T, E> v_;
};

// An operation that yields nothing but may fail.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  E& error() & {
    assert(!ok());
    return *error_;
  }
  const E& error() const& {
    assert(!ok());
    return *error_;
  }
  E&& error() && {
    assert(!ok());
    return *std::move(error_);
  }
  const std::string& message() const requires std::same_as<E, Error> { return error().message; }

 private:
  std::optional<E> error_;
};

template <class T>
using Result = Expected<T, Error>;

using Status = Result<void>;

}  // namespace common
