/*
 * Implements the firewall layer by choosing, per socket, which rule object handles connect, send,
 * send-to and listen. The constructor makes the trace rule and then the spyware rule, adds both to
 * the rule bag, and keeps their pointers in made_ in that order. RuleForSocket stores the chosen
 * rule's index in per-socket storage, so later calls reuse it. Target hands the call to that rule
 * as a layer, or to the next layer when no rule takes the program. SetNext links both this layer
 * and the bag to the layer below.
 */
#include "CFirewall.h"

#include <algorithm>

#include "Kvlsp/support/CFilePath.h"
#include "RuleServices.h"
#include "SocketServices.h"
#include "platform/ProductSettings.h"

using namespace kvlsp;

CFirewall::CFirewall(const void* module, int reserved) : CFirewall(module, reserved, nullptr) {}

CFirewall::CFirewall(const void* module, int /*reserved*/, std::unique_ptr<CSpywareDb> database) : module_(module) {
  // The product's log switch is read once, at construction.
  const bool tracing = kv::ProductSettings::Load().logEnabled;
  auto trace = std::make_unique<CTraceRule>();
  // "*" makes the trace rule take any program, and it is asked only after the spyware rule.
  trace->SetProcesses("*");
  GiveLog(*trace, tracing);
  trace_ = trace.get();
  // made_ keeps the bag's rules in creation order, and the indices stored per socket point into
  // it.
  made_.push_back(rules_.Add(std::move(trace)));
  // A second rule with the word "Put to sleep" would test the same database after this
  // one and never answer: it is not made.
  auto spyware = std::make_unique<CFwlRule>(false, std::move(database));
  GiveLog(*spyware, tracing);
  spyware_ = spyware.get();
  made_.push_back(rules_.Add(std::move(spyware)));
}

void CFirewall::GiveLog(CReqRule& rule, bool tracing) {
  CFilePath path;
  // Without a log folder the rule gets no log file and its trace flags stay at their defaults.
  if (!MakeLogFilePath(path, true, false)) return;
  path.name = "Firewall";
  path.extension = "log";
  rule.SetLogFile(path.GetPath());
  rule.traceConnections = tracing;
  rule.traceOn = tracing;
}

IWSP* CFirewall::SetNext(IWSP* layer) {
  next = layer;
  // The rules pass calls on, so they must point at the same lower layer as this one.
  rules_.SetNext(layer);
  return layer;
}

CReqRule* CFirewall::RuleFor(std::string_view program) const {
  // Newest first: the spyware rule is tested before the trace rule.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if ((*it)->MatchesProcess(program)) return *it;
  }
  return nullptr;
}

CReqRule* CFirewall::RuleForSocket(SOCKET s) const {
  int32_t index = -1;
  const bool known = GetSocketFirewallRule(s, &index);
  // A stored index past the end means "no rule" and yields null.
  if (known && index >= 0) return static_cast<size_t>(index) < made_.size() ? made_[index] : nullptr;
  CReqRule* rule = RuleFor(ProgramFileName());
  // Only a socket with storage gets the choice cached. Otherwise the rule is recomputed on every
  // call.
  if (known) {
    auto at = std::find(made_.begin(), made_.end(), rule);
    // A null rule makes find return end, which stores made_.size(). With two rules that is 2,
    // which reads back as null.
    SetSocketFirewallRule(s, static_cast<int32_t>(at - made_.begin()));
  }
  return rule;
}

bool CFirewall::HoldsSocket(SOCKET s) {
  CReqRule* rule = RuleForSocket(s);
  // A program the spyware rule took must stay in this layer to be refused.
  if (rule == spyware_) return true;
  if (rule != nullptr && (rule->traceOn || rule->traceConnections)) return true;
  // Otherwise the layer below decides whether the socket stays held.
  return next->HoldsSocket(s);
}

int CFirewall::Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData,
                       QOS* lpSQOS, QOS* lpGQOS, int* lpErrno) {
  // The chosen rule is itself an IWSP and receives the call in place of the next layer.
  IWSP* to = Target(s);
  return to->Connect(s, name, namelen, lpCallerData, lpCalleeData, lpSQOS, lpGQOS, lpErrno);
}

int CFirewall::Send(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
                    WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                    WSATHREADID* lpThreadId, int* lpErrno) {
  IWSP* to = Target(s);
  return to->Send(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpOverlapped, lpCompletionRoutine,
                  lpThreadId, lpErrno);
}

int CFirewall::SendTo(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
                      const sockaddr* lpTo, int iTolen, WSAOVERLAPPED* lpOverlapped,
                      LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, WSATHREADID* lpThreadId,
                      int* lpErrno) {
  IWSP* to = Target(s);
  return to->SendTo(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpTo, iTolen, lpOverlapped,
                    lpCompletionRoutine, lpThreadId, lpErrno);
}

int CFirewall::Listen(SOCKET s, int backlog, int* lpErrno) {
  IWSP* to = Target(s);
  return to->Listen(s, backlog, lpErrno);
}
