/*
 * Turns socket failures into error codes of a Winsock category whose values are Winsock numbers;
 * an errno value is first mapped through WinsockErrorFromErrno, and messages give the code's name
 * followed by its number.
 */
#include "platform/SocketError.h"

#include <cerrno>
#include <string>

#include "platform/WinsockErrors.h"

namespace kv {
namespace {

class WinsockErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "winsock"; }
  std::string message(int code) const override {
    return std::string(WinsockErrorName(code)) + " (" + std::to_string(code) + ")";
  }
};

}  // namespace

const std::error_category& WinsockCategory() {
  // A single static instance, because error codes compare their categories by object identity.
  static const WinsockErrorCategory category;
  return category;
}

std::error_code MakeWinsockError(int code) {
  // A code of 0 would give an error_code that tests false, so it becomes WSASYSCALLFAILURE and
  // still reads as a failure.
  return std::error_code(code == 0 ? WSASYSCALLFAILURE : code, WinsockCategory());
}

std::error_code SocketErrorFromErrno(int err) {
  return MakeWinsockError(WinsockErrorFromErrno(err));
}

std::error_code LastSocketError() { return SocketErrorFromErrno(errno); }

}  // namespace kv
