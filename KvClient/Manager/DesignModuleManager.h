#pragma once
// The engine's view of the configuration and control module.
class Transaction;

class DesignModuleManager {
 public:
  virtual void Init() = 0;
  virtual void SignalEvents() = 0;
  // First step of every pass: control events and periodic checks.
  virtual void Poll() = 0;
  virtual void Configure() = 0;
  virtual void AddSample(Transaction& transaction) = 0;
  virtual void ShowSpeed(int transaction_count) = 0;
  // The client library's start (0 on success) and stop.
  virtual int LibraryStart() = 0;
  virtual void LibraryStop() = 0;
  virtual void ShowState(int count) = 0;
  // Asks the user interface for a new proxy; false when no user interface is there to
  // receive the request.
  virtual bool RestartProxy() = 0;
  // True once "KelvarionExit" is signalled.
  virtual bool ShouldExit() = 0;
  virtual ~DesignModuleManager() = default;
};
