#pragma once
// The server side: owns the upstream connection pool and reads the servers' answers.
#include <cstdint>
#include <vector>

#include "platform/NetSocket.h"
#include "pool/UpstreamPool.h"

class ContainerTransactions;
class Transaction;
class WaitReadiness;

class DesignModuleDown {
 public:
  virtual void ReadAll(ContainerTransactions& transactions) = 0;
  virtual void Nop() {}
  virtual void Hook() {}
  virtual void LogPool(ContainerTransactions& transactions, int pass_through_count) = 0;
  virtual void CheckSecondUpstream(ContainerTransactions& transactions) = 0;
  virtual ~DesignModuleDown() = default;
};

class ModuleDown : public DesignModuleDown {
 public:
  static constexpr uint64_t kLogPoolIntervalMs = 1000;

  ModuleDown() = default;
  explicit ModuleDown(UpstreamSettings settings, HostQuestion::LookupFunction lookup = &LookupHost)
      : pool_(settings, lookup) {}

  void ReadAll(ContainerTransactions& transactions) override;
  void LogPool(ContainerTransactions& transactions, int pass_through_count) override;
  void CheckSecondUpstream(ContainerTransactions& transactions) override;
  // What the end-of-pass wait watches for this module (server connections to read,
  // connects under way).
  void AddWaits(ContainerTransactions& transactions, std::vector<kv::net::PollEntry>& entries) const;
  UpstreamPool& pool() { return pool_; }
  // What the engine's wait before each pass found (read by ReadAll).
  void SetWaitReadiness(const WaitReadiness* waited) { waited_ = waited; }
  // Where the second upstream's host name is looked up (the client library's
  // GetTrueHostByName through the configuration module).
  void SetTrueHostLookup(UpstreamPool::TrueHostLookup lookup) { true_host_lookup_ = std::move(lookup); }

 private:
  UpstreamPool pool_;
  UpstreamPool::TrueHostLookup true_host_lookup_;
  uint64_t last_log_pool_ = 0;
  bool logged_once_ = false;
  const WaitReadiness* waited_ = nullptr;
};
