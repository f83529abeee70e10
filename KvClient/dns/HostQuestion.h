#pragma once
// One host-name question: a cache entry of the resolver, or the copy a worker runs.
#include <array>
#include <cstdint>
#include <string>

#include "dns/ThreadQuestionA.h"
#include "system/LookupHost.h"

class HostQuestion : public ThreadQuestionA {
 public:
  // The blocking lookup a worker calls (LookupHost, or a test's stand-in).
  using LookupFunction = bool (*)(const char* name, uint32_t addresses[kMaxLookupAddresses], int& error);
  // Its IPv6 counterpart (LookupHost6), asked only when the name has no IPv4 address.
  using LookupFunction6 = bool (*)(const char* name, kv::net::Address6 addresses[kMaxLookupAddresses], int& error);

  // Worker index values besides a worker slot.
  static constexpr int kAnswered = -1;
  static constexpr int kNoWorker = -2;
  // Error stored when a failed lookup gave no code.
  static constexpr int kUnknownError = 10;
  // Lookup error of a name the system refuses (too long, a NUL byte).
  static constexpr int kBadName = 10022;

  HostQuestion(std::string host, LookupFunction lookup, LookupFunction6 lookup6 = nullptr);

  void Run() override;
  std::unique_ptr<ThreadQuestionA> Clone() const override;
  void CopyAnswerTo(ThreadQuestionA& target) const override;

  const std::string& host() const { return host_; }

  // Up to four IPv4 addresses, network order, unused ones 0.
  std::array<uint32_t, kMaxLookupAddresses> addresses{};
  // Filled only when the name has no IPv4 address.
  std::array<kv::net::Address6, kMaxLookupAddresses> addresses6{};
  int error = 0;
  // Tick (ms) when the lookup ended.
  uint64_t answer_time = 0;
  // Worker slot holding the question, kAnswered or kNoWorker.
  int worker = kNoWorker;

 private:
  std::string host_;
  LookupFunction lookup_;
  LookupFunction6 lookup6_;
};
