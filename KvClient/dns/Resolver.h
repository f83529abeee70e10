#pragma once
// The host-name resolver: answers without waiting. The first question about a host
// goes to a worker thread and is "pending"; a later call (a later pass of the main
// loop) collects the answer, which the cache keeps for ten minutes (two seconds when
// the lookup failed). Names written as four decimal numbers, or as an IPv6 address
// (bracketed or not), are answered at once. A name's IPv6 addresses are looked up only
// when it has no IPv4 address.
// Only the main thread calls it.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dns/HostQuestion.h"
#include "dns/ResolverWorker.h"

class Resolver {
 public:
  static constexpr uint64_t kAnswerLifeMs = 10 * 60 * 1000;
  static constexpr uint64_t kFailureLifeMs = 2000;
  // The cache never holds more names than this; the oldest answers give way.
  static constexpr size_t kMaxCacheEntries = 4096;
  // Longest host name looked up; a longer one is a failed lookup at once.
  static constexpr size_t kMaxHostChars = 255;
  static constexpr int kDefaultWorkers = 6;
  static constexpr int kMaxWorkers = 64;

  // The workers (their count fixed here) start with the first question. Without lookup6
  // the IPv6 lookup is LookupHost6 when lookup is LookupHost, else none (a stand-in
  // IPv4 lookup gets the IPv6 one it is given).
  explicit Resolver(int workers = kDefaultWorkers, HostQuestion::LookupFunction lookup = &LookupHost,
                    HostQuestion::LookupFunction6 lookup6 = nullptr);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // True when the answer is final (addresses, network order, and error filled); false
  // while it is pending (ask again on a later pass). The host is matched without case.
  bool resolve(std::string_view host, std::array<uint32_t, kMaxLookupAddresses>& addresses, int& error);
  // The same with the IPv6 addresses of a name that has no IPv4 one (else all zero).
  bool resolve(std::string_view host, std::array<uint32_t, kMaxLookupAddresses>& addresses,
               std::array<kv::net::Address6, kMaxLookupAddresses>& addresses6, int& error);
  // Gives the question to a free worker: its index, or HostQuestion::kNoWorker.
  int askQuestionEx(HostQuestion& question);

  size_t CacheSize() const { return cache_.size(); }
  int WorkerCount() const { return worker_count_; }

 private:
  bool Answer(const HostQuestion& q, std::array<uint32_t, kMaxLookupAddresses>& addresses,
              std::array<kv::net::Address6, kMaxLookupAddresses>& addresses6, int& error) const;
  HostQuestion& Insert(const std::string& key);
  void MakeRoom();
  void StartWorkers();

  int worker_count_;
  std::vector<std::unique_ptr<ResolverWorker>> workers_;
  std::unordered_map<std::string, std::unique_ptr<HostQuestion>> cache_;
  HostQuestion::LookupFunction lookup_;
  HostQuestion::LookupFunction6 lookup6_;
};

// "%d.%d.%d.%d" with each number below 256: the address (network order).
bool ParseDottedAddress(std::string_view text, uint32_t& address);
// Dotted text of a network-order address.
std::string DottedAddress(uint32_t address);
