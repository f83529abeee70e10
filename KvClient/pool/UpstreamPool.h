#pragma once
// The upstream connection pool: gives each transaction its server connection (an
// idle kept-alive one to the same address and port when a healthy one exists, else a
// new non-blocking connect), chooses among candidate addresses, holds requests back
// when too many connections are busy, keeps the back-off records of the accelerator
// and the second upstream, re-sends a GET whose reused connection died, and closes
// idle connections. Main thread only; nothing here blocks.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "dns/Resolver.h"
#include "platform/NetSocket.h"
#include "pool/UpstreamHealth.h"
#include "pool/UpstreamSettings.h"
#include "sockets/SocketPipeline.h"
#include "transaction/DesignSocketPool.h"

class SocketPipeline;
class Transaction;

// One pooled server connection.
struct PoolEntry {
  std::unique_ptr<SocketPipeline> socket;
  uint32_t address = 0;  // network order
  // An IPv6 destination (address is then 0); all zero for IPv4.
  kv::net::Address6 address6{};
  int port = 0;
  bool busy = false;
  int route = 1;
  bool closeDownSocket = false;
  uint64_t use_start = 0;
  double weight = 1.0;
  int uses = 0;
};

// What the server choice decides.
struct ServerChoice {
  bool go = false;
  uint32_t address = 0;
};

// What the server choice needs of the request.
struct ChoiceRequest {
  int route = 1;
  bool closeDownSocket = false;
  bool hasBody = false;
  bool mayShare = false;
  double weight = 1.0;
  uint32_t failed_address = 0;
};

class UpstreamPool : public DesignSocketPool {
 public:
  static constexpr uint64_t kLoadWindowMs = 6000;
  static constexpr uint64_t kThrottleWindowMs = 5000;
  static constexpr uint64_t kRecentStartMs = 2000;
  static constexpr double kFailedAddressLoad = 6.01;
  static constexpr uint64_t kIdleLimitMs = 20 * 60 * 1000;
  static constexpr uint64_t kSecondIdleLimitMs = 3 * 60 * 1000;
  static constexpr int kMaxCandidates = 4;
  // Failure address of a lookup that failed (1.0.0.0) and its port.
  static constexpr uint32_t kLookupFailedAddress = 0x00000001;  // network order of 1.0.0.0
  // The port that stands for a name refused because it resolved only to this computer.
  static constexpr int kLoopbackRefusedPort = -2;

  explicit UpstreamPool(UpstreamSettings settings = UpstreamSettings::FromConfig(),
                        HostQuestion::LookupFunction lookup = &LookupHost);
  ~UpstreamPool() override;

  // DP::Obtain: gives the transaction its server socket or advances its connect.
  void Obtain(Transaction& t);
  // False while the host still resolves or the pool holds the request back. An origin
  // server that has only IPv6 addresses is address6 (address 0).
  bool PickDestination(Transaction& t, uint32_t& address, kv::net::Address6& address6, int& port);
  // ReleaseServer: the connection goes idle (kept when not hard and still open) or is
  // closed and dropped.
  void Release(SocketPipeline* socket, bool hard) override;
  // A GET or HEAD whose reused connection closed before any answer: the connection
  // goes, the request is sent again on a new one. True when it retried.
  bool updateIfNotConnected(Transaction& t);
  void NoteResult(uint32_t address, bool success, int kind, int subkind);
  bool IsUsable(const UpstreamHealth& health) const;
  // Closes connections idle too long or closed by their server.
  void Housekeeping();
  // The client library's lookup of a host name through the user interface: a null
  // terminated table of pointers to addresses (network order), or null.
  using TrueHostLookup = std::function<uint32_t**(const char* host)>;
  // At most once per configured interval: looks the second upstream's host name up
  // (at most twice) and takes up to four of its addresses, unless the first is
  // 127.0.0.1.
  void RefreshSecondUpstream(const TrueHostLookup& lookup);
  const std::array<uint32_t, kMaxCandidates>& second_upstream() const { return second_upstream_; }
  // The server choice among up to four candidates (0 ends the list).
  ServerChoice Choose(const ChoiceRequest& r, const std::array<uint32_t, kMaxCandidates>& candidates, int port) const;

  // What the end-of-pass wait watches: connects under way.
  void AddWaits(std::vector<kv::net::PollEntry>& entries) const;
  // Takes a connection entry that was opened elsewhere (kept as it is).
  void Adopt(std::unique_ptr<PoolEntry> entry) { entries_.push_back(std::move(entry)); }
  // The entry of a socket, or null.
  PoolEntry* Find(const SocketPipeline* socket);
  int BusyCount() const;
  int IdleCount() const;
  int Count() const { return static_cast<int>(entries_.size()); }

  UpstreamHealth& accelerator_health() { return accelerator_health_; }
  UpstreamHealth& second_health() { return second_health_; }
  Resolver& resolver() { return resolver_; }
  const UpstreamSettings& settings() const { return settings_; }
  UpstreamSettings& settings() { return settings_; }
  uint64_t reused() const { return total_reused_; }
  uint64_t opened() const { return total_new_; }

 private:
  double LoadOn(uint32_t address, int port, uint64_t now) const;
  bool HasIdle(uint32_t address, int port, const kv::net::Address6& address6 = {}) const;
  PoolEntry* TakeHealthyIdle(uint32_t address, int port, const kv::net::Address6& address6);
  // Whether the throttle lets a new request go; counted tells the entries of its
  // candidates, idle_chosen that the chosen one has an idle connection.
  template <class Counted>
  bool Admit(const ChoiceRequest& r, int port, Counted counted, bool idle_chosen) const;
  void Erase(PoolEntry* e);
  bool IsAccelerator(uint32_t address) const;
  // The proxy's own listening address and ports (a request there would loop).
  bool IsOwnEndpoint(uint32_t address, int port) const;
  bool IsSecondUpstream(uint32_t address) const;
  void CheckConnect(Transaction& t, SocketPipeline* s);

  UpstreamSettings settings_;
  Resolver resolver_;
  std::vector<std::unique_ptr<PoolEntry>> entries_;
  UpstreamHealth accelerator_health_;
  UpstreamHealth second_health_;
  std::array<uint32_t, kMaxCandidates> second_upstream_{};
  uint64_t last_second_refresh_ = 0;
  bool second_refreshed_ = false;
  uint64_t last_housekeeping_ = 0;
  uint64_t total_reused_ = 0;
  uint64_t total_new_ = 0;
  uint64_t total_failed_ = 0;
  uint64_t total_failed2_ = 0;
};
