/*
 * Keeps a layer's rules in a map keyed by serial, so walking the map gives ascending serials and
 * walking it in reverse gives the highest serial first. Each Find call runs a test over the rules
 * in the bag's order and returns the first rule that passes, or null. OnRecv, SetNext and the fork
 * locks reach every rule whatever the order.
 */
#pragma once
// The rules of a layer, walked in an order fixed when the bag is made: ascending
// serials (the redirector's) or the newest rule first (the mail check's). The first
// rule that accepts a connection wins. The bag owns its rules.
#include <map>
#include <memory>

#include "CReqRule.h"

namespace kvlsp {

class CReqRuleBag {
 public:
  enum class Order { kAscending, kNewestFirst };

  explicit CReqRuleBag(Order order = Order::kAscending) : order_(order) {}
  virtual ~CReqRuleBag() = default;
  Order WalkOrder() const { return order_; }
  // A rule whose serial is already in the bag replaces the earlier rule, which the map then
  // destroys. The returned pointer stays valid while the bag holds the rule.
  CReqRule* Add(std::unique_ptr<CReqRule> rule) {
    CReqRule* r = rule.get();
    rules_[r->Serial()] = std::move(rule);
    return r;
  }
  CReqRule* FindBySerial(uint32_t serial) const {
    auto it = rules_.find(serial);
    return it == rules_.end() ? nullptr : it->second.get();
  }
  CReqRule* FindRuleForProcess(std::string_view name, const CSockAddr& to) const {
    return FindFirst([&](CReqRule& r) { return r.Matches(name, to); });
  }
  CReqRule* FindRuleForSocket(SOCKET s) const {
    return FindFirst([&](CReqRule& r) { return r.MatchesSocket(s); });
  }
  CReqRule* FindRuleForCurrentProcess() const {
    return FindFirst([](CReqRule& r) { return r.MatchesCurrentProcess(); });
  }
  void OnRecv(SOCKET s, WSABUF* b, DWORD n, DWORD* got, DWORD* flags, WSAOVERLAPPED* ov,
              LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* e) {
    for (const auto& [serial, rule] : rules_) rule->OnRecv(s, b, n, got, flags, ov, cr, t, e);
  }
  virtual void SetNext(IWSP* next) {
    for (const auto& [serial, rule] : rules_) rule->SetNext(next);
  }
  void LockForFork() {
    for (const auto& [serial, rule] : rules_) rule->LockForFork();
  }
  void UnlockAfterFork() {
    // Unlocks in the reverse of LockForFork's order, so the highest serial goes first.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) it->second->UnlockAfterFork();
  }
  void Clear() { rules_.clear(); }
  size_t Size() const { return rules_.size(); }

 private:
  template <typename Test>
  CReqRule* FindFirst(Test&& test) const {
    // Newest first means highest serial first: with serials 3, 7 and 9, rule 9 is tested before 7
    // and 3.
    if (order_ == Order::kNewestFirst) {
      for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        if (test(*it->second)) return it->second.get();
      }
      return nullptr;
    }
    for (const auto& [serial, rule] : rules_) {
      if (test(*rule)) return rule.get();
    }
    return nullptr;
  }

  Order order_;
  std::map<uint32_t, std::unique_ptr<CReqRule>> rules_;
};

// It adds nothing to the base, so it walks in ascending order unless it is built with another
// order.
class CRedirectRuleBag : public CReqRuleBag {};

}  // namespace kvlsp
