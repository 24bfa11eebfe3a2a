// A value or the user-facing Spanish message that explains why there is none.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tdm {

struct Error {
  std::string message;
};

inline Error make_error(std::string message) {
  return Error{std::move(message)};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(data_).message; }

  // The error passed on with `prefix` before its text, e.g. "no se pudo conectar: " + error().
  Error error_with_prefix(std::string_view prefix) const {
    return Error{std::string(prefix) + error()};
  }

 private:
  std::variant<T, Error> data_;
};

// For operations that succeed with nothing to return.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() {
  return Unit{};
}

}  // namespace tdm
