#pragma once
// The provider's environment: one per process, holding the stack of layers (from the
// top: mail check, firewall, redirector, the bottom layer).
#include "CWSPStack.h"

class CRedirector;

class CIPEnvmt : public CWSPStack {
 public:
  // Created on first use; never destroyed (it lives until the process ends).
  static CIPEnvmt& Instance();

  // Builds the stack once. A layer that cannot be made is left out.
  void Setup(const void* module);
  void Shutdown();

  CRedirector* Redirector() const { return redirector_; }
  const void* Module() const { return module_; }

 private:
  CIPEnvmt() = default;
  const void* module_ = nullptr;
  CRedirector* redirector_ = nullptr;
  bool setUp_ = false;
};
