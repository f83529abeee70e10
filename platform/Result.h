#pragma once
// A value or an error code. The value may only be read when ok().
#include <cassert>
#include <cerrno>
#include <system_error>
#include <utility>
#include <variant>

namespace kv {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(std::error_code ec) : v_(ec) { assert(ec); }

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<T>(v_); }
  const T& value() const& { assert(ok()); return std::get<T>(v_); }
  T&& value() && { assert(ok()); return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  std::error_code error() const {
    return ok() ? std::error_code() : std::get<std::error_code>(v_);
  }

 private:
  std::variant<T, std::error_code> v_;
};

// errno of the call just made, as an error code.
inline std::error_code LastErrno() { return std::error_code(errno, std::generic_category()); }

// Retries a system call interrupted by a signal.
template <typename F>
auto RetryOnEintr(F&& f) -> decltype(f()) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == decltype(r)(-1) && errno == EINTR);
  return r;
}

}  // namespace kv
