#pragma once
// The proxy's single-threaded engine: it owns the browser side, the server side, the
// configuration and control module, the live transactions and the two filter chains,
// and runs everything in the passes of Run. Between passes it waits on its own
// sockets, at most for the adaptive pause, so that work starts at once.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "local/CacheFill.h"
#include "sockets/WaitReadiness.h"
#include "Engine/DesignModuleEngine.h"
#include "_aashared/engine/PassThroughServer.h"
#include "platform/NetSocket.h"
#include "system/ByteBuffer.h"

class ContainerTransactions;
class ConversionWorker;
class DesignFilter;
class ModuleDown;
class ModuleManager;
class ModuleUp;
class Transaction;

class Engine : public DesignModuleEngine {
 public:
  static constexpr int kFilterSlots = 21;
  static constexpr int kRequestFilterCount = 4;
  static constexpr int kResponseFilterCount = 5;
  // Pauses (ms) of the end of a pass.
  static constexpr int kBusyPauseMs = 4;
  static constexpr int kLongestPauseMs = 50;
  // With no transaction and no pass-through connection the engine sleeps until a
  // connection, a control event, a network or registry store change, or the next
  // timed job (ModuleManager::IdleWaitMs); without those wake-up sources it looks once
  // a second.
  static constexpr int kIdleWaitMs = 1000;
  // While traffic goes on the heap keeps freed memory for the next transactions; once
  // the proxy has been idle this long after traffic, what a burst left free goes back
  // to the system (every thread's heap), once.
  static constexpr uint64_t kReleaseAfterIdleMs = 1000;
  // A failure this young (ms since start) waits before asking for a restart...
  static constexpr uint64_t kYoungEngineMs = 5000;
  // ...this long.
  static constexpr uint32_t kRestartPauseMs = 3000;

  // What the engine is built from; empty members take the defaults (a ModuleManager on
  // the process's client library; ending the process with _exit).
  struct Parts {
    std::unique_ptr<ModuleManager> manager;
    std::function<void(int)> exit_process;
  };

  Engine();
  explicit Engine(Parts parts);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // DesignModuleEngine.
  void Sleep() override;
  void InitFilters() override;
  bool MayFinish(Transaction& transaction) override;
  void Finish(Transaction& transaction) override;
  void ServicePassThrough() override;
  int PassThroughCount() override;
  void Stop() override;
  // Opens the log, starts the socket layer and the client library (non-zero: thrown
  // as 2), then the modules: control events, the browser-side listener, the filters;
  // last the pass-through listener.
  int Start() override;

  // Runs passes until "KelvarionExit" is signalled; returns 0.
  int Run();
  // One pass (everything but the end-of-pass pause).
  void RunPass();
  void InitModules();
  void RunRequestFilters(Transaction& transaction);
  void RunResponseFilters(Transaction& transaction);
  // The input of filter k: the data of the newest stage at or below k that holds
  // some; null when a finished slice comes first or nothing holds data.
  static ByteBuffer* FindFilterInput(int direction, Transaction& transaction, int k);

  // Logs, asks the user interface to restart the proxy, and ends the process.
  void Restart();
  // After an exception out of a pass: a pause when the engine is young, then Restart.
  void RestartAfterFailure(bool integer_caught, int code);

  // Records activity now (the socket layer's hook).
  static void MarkActivity();
  // The adaptive pause: busy 4 ms; otherwise by the time t since the last activity
  // 5 + t/10 (t < 50), 10 + t/100 (t < 1000), 20 + t/5000 (t < 150000), else 50.
  static int ComputePause(bool busy, uint64_t since_activity_ms);
  // The sockets the end-of-pass wait watches.
  void CollectWaits(std::vector<kv::net::PollEntry>& entries) const;

  ModuleUp& up() { return *up_; }
  ModuleDown& down() { return *down_; }
  ModuleManager& manager() { return *manager_; }
  ContainerTransactions& transactions() { return *transactions_; }
  PassThroughServer& pass_through() { return pass_through_; }
  ConversionWorker& conversions() { return *conversions_; }
  uint64_t start_time() const { return start_time_; }
  DesignFilter** RequestFilters() { return request_filters_.data(); }
  DesignFilter** ResponseFilters() { return response_filters_.data(); }
  int RequestFilterCount() const { return request_filter_count_; }
  int ResponseFilterCount() const { return response_filter_count_; }

 private:
  void FinishPass();
  // A complete response's URL and size go to the URL map of the first request filter.
  void ReportFinishedResponse(Transaction& transaction);
  void Wait(int pause_ms);
  // The idle pause: at least `pause`; -1 to sleep until a descriptor has something.
  int IdlePause(int pause, uint64_t now) const;
  // Gives the heap's free memory back when the proxy has been idle long enough after
  // traffic; the milliseconds until it is due (-1: nothing to give back).
  int64_t ReleaseFreeMemoryWhenDue(bool idle, uint64_t now, uint64_t last_activity);
  void StopLibraryAndSockets();
  // Says on stdout where the proxy listens and where its data and log are.
  void AnnounceStart();

  // Declared first: the transactions' conversions end before it does.
  std::unique_ptr<ConversionWorker> conversions_;
  std::unique_ptr<ModuleUp> up_;
  std::unique_ptr<ModuleDown> down_;
  std::unique_ptr<ModuleManager> manager_;
  std::unique_ptr<ContainerTransactions> transactions_;
  int32_t request_filter_count_ = 0;
  int32_t response_filter_count_ = 0;
  std::array<DesignFilter*, kFilterSlots> request_filters_{};
  std::array<DesignFilter*, kFilterSlots> response_filters_{};
  // The URL cache takes the answers delivered to the browser.
  CacheFill cache_fill_;
  // What the end-of-pass wait found, for the reads of the pass after it.
  WaitReadiness waited_;
  bool finishing_pass_ = false;
  PassThroughServer pass_through_;
  uint64_t start_time_ = 0;
  std::function<void(int)> exit_process_;
  bool stopped_ = false;
  bool memory_to_release_ = false;  // traffic since the last release
};

// Exit codes of the program.
inline constexpr int kExitNormal = 0;
inline constexpr int kExitStartFailed = 1;
// A pass failed and no user interface received the request for a new proxy.
inline constexpr int kExitRestartUnheard = 2;

// Builds the engine, starts it and runs it. A failure while building or starting is
// logged and returns kExitStartFailed (no restart is asked for); an exception out of
// a pass leads to Engine::RestartAfterFailure.
int RunEngine();
// The same over an engine that is already built.
int RunEngine(Engine& engine);
