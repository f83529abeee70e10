#pragma once
// The model's proxy control on top of the shell's ProxyControl: start, "running" and
// the settings notice are the shell's; this adds what the model's actions need beyond
// them: the start-up wait, the held process, and the wait for the proxy's end that
// keeps the event loop running and gives way to a quit request.
#include <chrono>

#include "KvUi/settings/IProxyControl.h"
#include "KvUi/shell/ProxyControl.h"

namespace kv {

class ShellProxyControl : public IProxyControl {
 public:
  // How long a start waits for the proxy to be ready.
  static constexpr std::chrono::milliseconds kStartWait{2000};

  explicit ShellProxyControl(ProxyControl& control) : control_(control) {}
  ~ShellProxyControl() override;
  ShellProxyControl(const ShellProxyControl&) = delete;
  ShellProxyControl& operator=(const ShellProxyControl&) = delete;

  bool Start(const std::filesystem::path& program) override;
  int HeldProcessId() const override { return heldPid_; }
  bool IsHeldProcessRunning() override;
  bool IsAnyProxyRunning() override;
  bool SetExitEvent() override;
  bool SetParametersChanged() override;
  ProxyWaitResult WaitForExit(std::chrono::milliseconds timeout) override;

 private:
  void Forget();
  ProxyWaitResult Ended();
  bool HeldProcessEnded() const;

  ProxyControl& control_;
  int heldPid_ = 0;
  int pidFd_ = -1;  // readable once the held process ended
};

}  // namespace kv
