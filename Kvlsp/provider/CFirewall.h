#pragma once
// The firewall layer, the middle of the stack. At connect, send, send-to and listen it
// asks its rules, newest first, whether they take the host program: the spyware rule
// refuses a listed program, the trace rule records and passes the call on. Every other
// call goes to the layer below unchanged. The rule is chosen once per socket, at its
// first such call (a new datagram socket: when the provider asks whether it holds it),
// and kept for the socket's life.
//
// With the product's log switch on, both rules write their records (refusals
// included) to "Firewall.log" in the provider's log folder; off, nothing is written.
#include <string_view>
#include <vector>

#include "CFwlRule.h"
#include "CReqRuleBag.h"
#include "CTraceRule.h"
#include "IWSP.h"

class CFirewall : public CWSP {
 public:
  // The rules read db.def from the product's data folder; `database` replaces it.
  CFirewall(const void* module, int reserved);
  CFirewall(const void* module, int reserved, std::unique_ptr<kvlsp::CSpywareDb> database);

  const void* Module() const { return module_; }

  IWSP* SetNext(IWSP* layer) override;
  int Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData, QOS* lpSQOS,
              QOS* lpGQOS, int* lpErrno) override;
  int Send(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
           WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
           WSATHREADID* lpThreadId, int* lpErrno) override;
  int SendTo(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
             const sockaddr* lpTo, int iTolen, WSAOVERLAPPED* lpOverlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, WSATHREADID* lpThreadId,
             int* lpErrno) override;
  int Listen(SOCKET s, int backlog, int* lpErrno) override;
  // A socket of a listed program stays, and so does every socket while the rules trace.
  bool HoldsSocket(SOCKET s) override;

  void LockForFork() override { rules_.LockForFork(); }
  void UnlockAfterFork() override { rules_.UnlockAfterFork(); }

  // The rule that takes the program (newest first); null when none does.
  kvlsp::CReqRule* RuleFor(std::string_view program) const;
  // The socket's rule, chosen for the running program at the socket's first call; null
  // when none takes it.
  kvlsp::CReqRule* RuleForSocket(SOCKET s) const;
  kvlsp::CTraceRule& TraceRule() { return *trace_; }
  kvlsp::CFwlRule& SpywareRule() { return *spyware_; }

 private:
  void GiveLog(kvlsp::CReqRule& rule, bool tracing);
  IWSP* Target(SOCKET s) const {
    IWSP* rule = RuleForSocket(s);
    return rule != nullptr ? rule : next;
  }

  const void* module_;
  kvlsp::CReqRuleBag rules_;
  // The bag's rules in the order they were made.
  std::vector<kvlsp::CReqRule*> made_;
  kvlsp::CTraceRule* trace_ = nullptr;
  kvlsp::CFwlRule* spyware_ = nullptr;
};
