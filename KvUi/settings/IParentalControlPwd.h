#pragma once
// The parent's password prompt as the model's uninstall asks it (the parental-control
// dialogs implement it).
#include <string>

namespace kv {

class IParentalControlPwd {
 public:
  virtual ~IParentalControlPwd() = default;
  // True when the user entered the password whose digest (32 upper-case hex digits)
  // equals `storedDigest`; false for a wrong entry or a cancel.
  virtual bool Ask(const std::string& storedDigest) = 0;
};

}  // namespace kv
