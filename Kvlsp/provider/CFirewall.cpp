#include "CFirewall.h"

#include "Kvlsp/support/CFilePath.h"
#include "RuleServices.h"
#include "platform/ProductSettings.h"

using namespace kvlsp;

CFirewall::CFirewall(const void* module, int reserved) : CFirewall(module, reserved, nullptr) {}

CFirewall::CFirewall(const void* module, int /*reserved*/, std::unique_ptr<CSpywareDb> database) : module_(module) {
  const bool tracing = kv::ProductSettings::Load().logEnabled;
  auto trace = std::make_unique<CTraceRule>();
  trace->SetProcesses("*");
  GiveLog(*trace, tracing);
  trace_ = trace.get();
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
  if (!MakeLogFilePath(path, true, false)) return;
  path.name = "Firewall";
  path.extension = "log";
  rule.SetLogFile(path.GetPath());
  rule.traceConnections = tracing;
  rule.traceOn = tracing;
}

IWSP* CFirewall::SetNext(IWSP* layer) {
  next = layer;
  rules_.SetNext(layer);
  return layer;
}

CReqRule* CFirewall::RuleFor(std::string_view program) const {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if ((*it)->MatchesProcess(program)) return *it;
  }
  return nullptr;
}

int CFirewall::Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData,
                       QOS* lpSQOS, QOS* lpGQOS, int* lpErrno) {
  IWSP* to = RuleFor(ProgramFileName());
  if (to == nullptr) to = next;
  return to->Connect(s, name, namelen, lpCallerData, lpCalleeData, lpSQOS, lpGQOS, lpErrno);
}

int CFirewall::Send(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
                    WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                    WSATHREADID* lpThreadId, int* lpErrno) {
  IWSP* to = RuleFor(ProgramFileName());
  if (to == nullptr) to = next;
  return to->Send(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpOverlapped, lpCompletionRoutine,
                  lpThreadId, lpErrno);
}

int CFirewall::SendTo(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
                      const sockaddr* lpTo, int iTolen, WSAOVERLAPPED* lpOverlapped,
                      LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, WSATHREADID* lpThreadId,
                      int* lpErrno) {
  IWSP* to = RuleFor(ProgramFileName());
  if (to == nullptr) to = next;
  return to->SendTo(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpTo, iTolen, lpOverlapped,
                    lpCompletionRoutine, lpThreadId, lpErrno);
}

int CFirewall::Listen(SOCKET s, int backlog, int* lpErrno) {
  IWSP* to = RuleFor(ProgramFileName());
  if (to == nullptr) to = next;
  return to->Listen(s, backlog, lpErrno);
}
