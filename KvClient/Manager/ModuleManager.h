#pragma once
// The proxy's link to the rest of the product: the five named control events and the
// calls into the client library. Configuration fetching, statistics and the periodic
// checks join it later; until then those operations do nothing.
#include <optional>

#include "Manager/ClientLibrary.h"
#include "Manager/DesignModuleManager.h"
#include "platform/NamedEvent.h"

class ModuleManager : public DesignModuleManager {
 public:
  static constexpr const char* kExitEvent = "KelvarionExit";
  static constexpr const char* kParametersChangedEvent = "KelvarionParametersChanged";
  static constexpr const char* kHandsOffEvent = "KelvarionHandsOff";
  static constexpr const char* kPassThroughEvent = "Kv6199";
  static constexpr const char* kProxyEvent = "Kv6198";

  // Creates the five manual-reset events ("KelvarionExit", "KelvarionParametersChanged",
  // "KelvarionHandsOff" clear; "Kv6199", "Kv6198" set). When one cannot be created the
  // constructor throws 0.
  explicit ModuleManager(ClientLibrary& library = ClientLibrary::Get());

  void Init() override;
  void SignalEvents() override;
  void Poll() override;
  void Configure() override;
  void AddSample(Transaction& transaction) override;
  void ShowSpeed(int transaction_count) override;
  int LibraryStart() override;
  void LibraryStop() override;
  void ShowState(int count) override;
  void RestartProxy() override;
  bool ShouldExit() override;

  // SIGTERM and SIGINT end the proxy like "KelvarionExit" (async-signal-safe).
  static void InstallStopSignals();

  // Thin wrapper for the other modules.
  void AskDisable1(const char* text);

 private:
  ClientLibrary& library_;
  bool last_state_ = false;
  bool library_started_ = false;
  std::optional<kv::NamedEvent> exit_;
  std::optional<kv::NamedEvent> parameters_changed_;
  std::optional<kv::NamedEvent> hands_off_;
  std::optional<kv::NamedEvent> kv6199_;
  std::optional<kv::NamedEvent> kv6198_;
};
