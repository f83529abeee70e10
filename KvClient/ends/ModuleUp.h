#pragma once
// The browser side: listens on the proxy port, accepts browser connections into new
// transactions and reads the browsers' requests.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "ends/DesignModuleUp.h"
#include "ends/UpPool.h"
#include "platform/NetSocket.h"
#include "sockets/SocketPipeline.h"

class ModuleManager;
class WaitReadiness;

class ModuleUp : public DesignModuleUp {
 public:
  static constexpr int kMaxListeners = 11;
  static constexpr int kMaxAcceptsPerPass = 32;

  ModuleUp(ModuleManager& manager, uint16_t port);

  // Listens on the port. When that fails no listener is open, the user interface is
  // told "conflict in #0" (AskDisable1) and StartFailure names the port and the reason.
  // Another user's program that connects gets "403 Forbidden" and is closed.
  void Listen() override;
  // Accepts the waiting browser connections (at most kMaxAcceptsPerPass) into new
  // transactions and reads the browser sockets.
  void HandleNewData(ContainerTransactions& transactions) override;

  // What the end-of-pass wait watches for this module: the listener, while an accept
  // can succeed.
  void AddWaits(ContainerTransactions& transactions, std::vector<kv::net::PollEntry>& entries) const;
  // The browser-side pool (finished transactions' browser connections).
  UpPool& pool() { return pool_; }

  int ListenerCount() const { return open_count_; }
  uint16_t port() const { return ports_[0]; }
  // The port the open listener holds (0 when none is open).
  uint16_t ListeningPort() const;
  // The port Listen will use (the configuration is read after the modules are built).
  void SetPort(uint16_t port) { ports_[0] = port; }
  // Browser connections accepted so far ("upper").
  uint64_t upper() const { return upper_; }
  // Accepting waits for a socket to close after the system ran out of descriptors.
  bool IsAcceptPaused() const { return accept_paused_; }
  // What the engine's wait before each pass found (read by HandleNewData; none: every
  // pass asks the kernel itself).
  void SetWaitReadiness(WaitReadiness* waited) { waited_ = waited; }

 private:
  // Accepts one waiting connection; false when none was taken and none was refused.
  bool Accept(ContainerTransactions& transactions);

  ModuleManager& manager_;
  UpPool pool_;
  std::array<uint16_t, kMaxListeners> ports_{};
  std::array<SocketPipeline, kMaxListeners> listeners_;
  int open_count_ = 0;
  std::atomic<uint64_t> upper_{0};
  bool accept_paused_ = false;
  uint64_t closed_count_at_pause_ = 0;
  WaitReadiness* waited_ = nullptr;
};
