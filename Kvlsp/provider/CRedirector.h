#pragma once
// The redirect layer. At connect it finds the rule that owns a program's connection
// (the first in serial order, else the default rule, which lets it go direct) and
// afterwards hands the socket's Send, Recv and CloseSocket to that same rule.
#include <unistd.h>

#include <memory>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "CRedirectRules.h"
#include "IWSP.h"

namespace kv {
struct ProductSettings;
}

class CRedirector : public CWSP {
 public:
  // Builds the table from the product's settings (proxy ports).
  CRedirector();
  explicit CRedirector(const kv::ProductSettings& settings);

  IWSP* SetNext(IWSP* layer) override;
  int Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData, QOS* lpSQOS,
              QOS* lpGQOS, int* lpErrno) override;
  int Send(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
           WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
           WSATHREADID* lpThreadId, int* lpErrno) override;
  int Recv(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesRecvd, DWORD* lpFlags,
           WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
           WSATHREADID* lpThreadId, int* lpErrno) override;
  int CloseSocket(SOCKET s, int* lpErrno) override;
  // A socket connected to the proxy stays while its first send must carry the preamble.
  bool HoldsSocket(SOCKET s) override;
  void ForgetSocket(SOCKET s) override;
  void LockForFork() override {
    ownersLock_.lock();
    forkingPid_ = ::getpid();
    rules_.LockForFork();
    defaultRule_->LockForFork();
  }
  void UnlockAfterFork() override {
    defaultRule_->UnlockAfterFork();
    rules_.UnlockAfterFork();
    // A read-write lock records its writer's thread id, which the child does not have:
    // the child gets it afresh.
    if (::getpid() == forkingPid_) {
      ownersLock_.unlock();
    } else {
      new (&ownersLock_) std::shared_mutex();
    }
  }

  // The rule that decides a connection of `program` to `to` (the default rule when
  // none in the table does).
  kvlsp::CRedirectRule* Decide(std::string_view program, const kvlsp::CSockAddr& to) const;
  kvlsp::CRedirectRuleBag& Rules() { return rules_; }
  kvlsp::CRedirectRule& DefaultRule() { return *defaultRule_; }

  // Web programs (rule 101).
  static const char* const kWebPrograms;
  // Proxy address and ports kept with the table.
  std::string proxyAddress;
  std::vector<uint16_t> proxyPorts;

 private:
  void BuildTable(const kv::ProductSettings& settings);
  kvlsp::CRedirectRule* OwnerOf(SOCKET s) const;

  kvlsp::CRedirectRuleBag rules_;
  std::unique_ptr<kvlsp::CDirectConnectRule> defaultRule_;
  mutable std::shared_mutex ownersLock_;
  pid_t forkingPid_ = 0;
  std::unordered_map<SOCKET, uint32_t> owners_;
};
