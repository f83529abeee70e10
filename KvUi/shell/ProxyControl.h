#pragma once
// Starting, stopping and asking about the proxy program KvClient from the user
// interface. The proxy runs while its event "KelvarionExit" exists (it holds the event
// for its whole life, so a proxy that crashed or was killed no longer counts); it is
// asked to end by setting that event, and told of saved settings by setting
// "KelvarionParametersChanged".
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/Process.h"

namespace kv {

// Root on a machine where the product is installed for its users (not a run with
// KV_ROOT). Nothing that parses network input runs as root there: no proxy starts, and
// the user interface offers root only the administrator's settings.
bool IsRootOfInstalledMachine();

class ProxyControl {
 public:
  // The longest Stop waits for the proxy to end.
  static constexpr std::chrono::milliseconds kStopTimeout{50000};
  static constexpr const char* kProgramName = "KvClient";
  static constexpr const char* kExitEvent = "KelvarionExit";
  static constexpr const char* kParametersChangedEvent = "KelvarionParametersChanged";

  // Lets the caller's event loop run for at most the given time while Stop waits.
  using Pump = std::function<void(std::chrono::milliseconds)>;

  // The proxy is started from `program_folder` (empty: the running program's own
  // folder). Without a pump, Stop runs the Qt event loop when there is one, else sleeps.
  explicit ProxyControl(std::filesystem::path program_folder = {}, Pump pump = {});
  ~ProxyControl();
  ProxyControl(const ProxyControl&) = delete;
  ProxyControl& operator=(const ProxyControl&) = delete;

  // The program file started.
  std::filesystem::path ProgramFile() const;

  // Starts "KvClient -ok" unless a proxy runs. False when the program is missing or
  // could not be started, and for root of an installed machine (said on stderr).
  bool Start();
  // True while a proxy runs (its exit event exists).
  bool IsRunning() const;
  // Asks the running proxy to end and waits for it, at most `timeout`, with the event
  // loop running. True when no proxy runs afterwards (also when none ran).
  bool Stop(std::chrono::milliseconds timeout = kStopTimeout);
  // Sets "KelvarionParametersChanged"; false when the event does not exist (no error).
  bool NotifyParametersChanged();

  // The id of the proxy this object started, 0 when it holds none.
  ProcessId pid() const;
  // Collects the proxy this object started once it has ended, so that it leaves no
  // zombie behind; it then holds none.
  void ReapEnded();

 private:
  void Wait(std::chrono::milliseconds slice);

  std::filesystem::path folder_;
  Pump pump_;
  std::unique_ptr<Process> process_;
};

}  // namespace kv
