#pragma once
// The rules of a layer in ascending serial order: the first rule that accepts a
// connection wins. The bag owns its rules.
#include <map>
#include <memory>

#include "CReqRule.h"

namespace kvlsp {

class CReqRuleBag {
 public:
  virtual ~CReqRuleBag() = default;
  CReqRule* Add(std::unique_ptr<CReqRule> rule) {
    CReqRule* r = rule.get();
    rules_[r->Serial()] = std::move(rule);
    return r;
  }
  CReqRule* FindBySerial(uint32_t serial) const {
    auto it = rules_.find(serial);
    return it == rules_.end() ? nullptr : it->second.get();
  }
  CReqRule* FindRuleForProcess(std::string_view name, const sockaddr_in& to) const {
    for (const auto& [serial, rule] : rules_) {
      if (rule->Matches(name, to)) return rule.get();
    }
    return nullptr;
  }
  CReqRule* FindRuleForSocket(SOCKET s) const {
    for (const auto& [serial, rule] : rules_) {
      if (rule->MatchesSocket(s)) return rule.get();
    }
    return nullptr;
  }
  CReqRule* FindRuleForCurrentProcess() const {
    for (const auto& [serial, rule] : rules_) {
      if (rule->MatchesCurrentProcess()) return rule.get();
    }
    return nullptr;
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
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) it->second->UnlockAfterFork();
  }
  void Clear() { rules_.clear(); }
  size_t Size() const { return rules_.size(); }

 private:
  std::map<uint32_t, std::unique_ptr<CReqRule>> rules_;
};

class CRedirectRuleBag : public CReqRuleBag {};

}  // namespace kvlsp
