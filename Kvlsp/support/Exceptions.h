#pragma once
// The provider's exception classes, thrown by value and caught by the socket
// procedures' handlers.
#include <cstdint>
#include <string>

class CGenExptn {
 public:
  CGenExptn() = default;
  CGenExptn(int32_t code, std::string message) : code(code), message(std::move(message)) {}
  virtual ~CGenExptn() = default;
  virtual void SetCode(int32_t c) { code = c; }

  int32_t code = 0;
  std::string message;
};

// An error number with its system text (see ErrorText).
class CWinErrExptn : public CGenExptn {
 public:
  CWinErrExptn() = default;
  explicit CWinErrExptn(int32_t c) { CWinErrExptn::SetCode(c); }
  void SetCode(int32_t c) override;
};

// The failure of the call just made: the dynamic loader's pending error when there is
// one (its text kept), else errno.
class CLastWinErrExptn : public CWinErrExptn {
 public:
  CLastWinErrExptn();
};
