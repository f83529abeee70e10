#pragma once
// Starting, watching and stopping the proxy program, as the model's actions use it.
// The shell's ProxyControl does the work; tests put a recording fake in its place.
#include <chrono>
#include <filesystem>

namespace kv {

enum class ProxyWaitResult {
  kEnded,        // the process ended (or none was held)
  kTimedOut,     // the time-out passed first
  kInterrupted,  // the program was asked to quit while it waited
};

class IProxyControl {
 public:
  virtual ~IProxyControl() = default;
  // Starts the program with "-ok", in its own folder, and waits up to 2000 ms until the
  // proxy is ready ("KelvarionExit" opens) or the process ended. True when the process
  // was created; it is then held (a process held before is let go).
  virtual bool Start(const std::filesystem::path& program) = 0;
  // The held process's id, 0 when none.
  virtual int HeldProcessId() const = 0;
  // True while the held process runs; a process that ended is forgotten (false).
  virtual bool IsHeldProcessRunning() = 0;
  // True while some proxy runs ("KelvarionExit" can be opened).
  virtual bool IsAnyProxyRunning() = 0;
  // Sets "KelvarionExit"; false when no proxy holds it.
  virtual bool SetExitEvent() = 0;
  // Sets "KelvarionParametersChanged"; false when no proxy holds it.
  virtual bool SetParametersChanged() = 0;
  // Waits until the held process ended, or, without one, until "KelvarionExit" can no
  // longer be opened; the event loop keeps running meanwhile.
  virtual ProxyWaitResult WaitForExit(std::chrono::milliseconds timeout) = 0;
};

}  // namespace kv
