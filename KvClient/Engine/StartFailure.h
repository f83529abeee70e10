#pragma once
// A start-up failure that the user must read: what failed, with the path or port and
// the reason. The program prints it on stderr, logs it and ends with a non-zero status.
#include <stdexcept>
#include <string>

class StartFailure : public std::runtime_error {
 public:
  explicit StartFailure(const std::string& what) : std::runtime_error(what) {}
};
