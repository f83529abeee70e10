#pragma once
// The firewall layer. It passes every call on until its rules are built.
#include "IWSP.h"

class CFirewall : public CWSP {
 public:
  CFirewall(const void* module, int /*reserved*/) : module_(module) {}
  const void* Module() const { return module_; }

 private:
  const void* module_;
};
