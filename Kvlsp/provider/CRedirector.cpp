/*
 * Builds the redirect table from the settings and routes each socket operation to the rule that
 * took the socket at connect. Connect decides once and records the owner's serial in owners_ under
 * the write lock. Send, Recv, HoldsSocket, ForgetSocket and CloseSocket look that serial up under
 * the read lock. They fall back to the default rule when the socket is absent or its serial no
 * longer names a redirect rule. SetNext must run before any socket call, because the rules forward
 * through the layer it sets.
 */
#include "CRedirector.h"

#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "CAVORule.h"
#include "CPControlRule.h"
#include "CRegPortsBlackListRule.h"
#include "SocketServices.h"
#include "platform/ProductSettings.h"

using namespace kvlsp;

// SetProcesses splits this at ';' into rule 101's process list.
const char* const CRedirector::kWebPrograms =
    "Orvandel1.exe;iexplore.exe;aol.exe;aolwbspd.exe;waol.exe;cs.exe;wcs2000.exe;msn6.exe;msn.exe;kazaa.exe;"
    "Morpheus.exe;iMeshClient.exe;GMT.exe;netscp.exe;netscape.exe;opera.exe;mozilla.exe;firefox.exe;"
    "firefox-esr;seamonkey;chromium";

CRedirector::CRedirector() : CRedirector(kv::ProductSettings::Load()) {}

CRedirector::CRedirector(const kv::ProductSettings& settings) { BuildTable(settings); }

void CRedirector::BuildTable(const kv::ProductSettings& settings) {
  proxyAddress = "127.0.0.1";
  proxyPorts = {21, 110};

  // Every table rule tests the local net with mask 0xFFFFFF00 and sets socket-type sense 1 with
  // type 1, which MatchesSocketType reads as stream sockets only.
  auto common = [](CRedirectRule& r, uint32_t serial) {
    r.SetSerial(serial);
    r.SetLocalNetMask(0xFFFFFF00);
    r.SetSocketType(1, 1);
  };

  // Web rule 101 sends the listed programs' connections to ports 80 and 11523 to the proxy port,
  // with the preamble placed behind the request line (mode 2).
  auto web = std::make_unique<CRedirectRule>();
  common(*web, 101);
  web->SetProcesses(kWebPrograms);
  web->SetPorts("80;11523");
  web->SetRedirect();
  web->targetPort = settings.proxyPort;
  web->preambleMode = 2;
  web->firstSendMode = 2;
  rules_.Add(std::move(web));

  auto mail = std::make_unique<CAVORule>();
  common(*mail, CAVORule::kSerial);
  mail->targetPort = settings.passThroughPort;
  mail->preambleMode = 1;
  mail->firstSendMode = 1;
  rules_.Add(std::move(mail));

  auto blackList = std::make_unique<CRegPortsBlackListRule>();
  common(*blackList, CRegPortsBlackListRule::kSerial);
  blackList->SetProcesses("calc.exe");
  rules_.Add(std::move(blackList));

  // SetProcesses("") sets the process test with no names and SetPorts("") sets the port test with
  // no ranges. SetNegated(2) switches the remote-port list to kNotListed.
  auto ftp = std::make_unique<CSimpleFtpRule>();
  common(*ftp, 105);
  ftp->SetProcesses("");
  ftp->SetPorts("");
  ftp->SetNegated(2);
  ftp->targetPort = settings.passThroughPort;
  rules_.Add(std::move(ftp));

  auto pc = std::make_unique<CPControlRule>();
  common(*pc, CPControlRule::kSerial);
  pc->targetPort = settings.proxyPort;
  // Rules 107, 109 and 110 get the bag so they can look each other up by serial; the pointer
  // refers to this redirector's own member.
  pc->bag = &rules_;
  rules_.Add(std::move(pc));

  auto aol = std::make_unique<CAOLRedirectRule>();
  common(*aol, CAOLRedirectRule::kSerial);
  aol->targetPort = settings.proxyPort;
  aol->bag = &rules_;
  rules_.Add(std::move(aol));

  auto local = std::make_unique<CLocalNetConnectRule>();
  common(*local, CLocalNetConnectRule::kSerial);
  local->bag = &rules_;
  rules_.Add(std::move(local));

  // The default rule is not added to the bag, so Decide and OwnerOf return it explicitly when the
  // bag gives nothing.
  defaultRule_ = std::make_unique<CDirectConnectRule>();
  defaultRule_->SetSocketType(1, 1);
}

// Each rule forwards to the next layer itself, so the bag and the default rule get the same
// pointer as this layer.
IWSP* CRedirector::SetNext(IWSP* layer) {
  next = layer;
  rules_.SetNext(layer);
  defaultRule_->SetNext(layer);
  return layer;
}

CRedirectRule* CRedirector::Decide(std::string_view program, const CSockAddr& to) const {
  // A found rule that is not a CRedirectRule counts as none.
  if (auto* rule = dynamic_cast<CRedirectRule*>(rules_.FindRuleForProcess(program, to))) return rule;
  return defaultRule_.get();
}

CRedirectRule* CRedirector::OwnerOf(SOCKET s) const {
  std::shared_lock<std::shared_mutex> l(ownersLock_);
  auto it = owners_.find(s);
  if (it == owners_.end()) return defaultRule_.get();
  // Owners are stored by serial rather than by pointer; a serial that finds no redirect rule falls
  // back to the default rule.
  auto* rule = dynamic_cast<CRedirectRule*>(rules_.FindBySerial(it->second));
  return rule != nullptr ? rule : defaultRule_.get();
}

int CRedirector::Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData,
                         QOS* lpSQOS, QOS* lpGQOS, int* lpErrno) {
  // Stream sockets to an IPv4 or IPv6 destination are decided.
  const auto dest = CSockAddr::From(name, namelen);
  // Addresses CSockAddr cannot parse and non-stream sockets bypass the table and leave owners_
  // untouched.
  if (!dest || GetSocketType(s) != SOCK_STREAM) {
    return next->Connect(s, name, namelen, lpCallerData, lpCalleeData, lpSQOS, lpGQOS, lpErrno);
  }
  // The destination is stored on the socket before deciding, so later traces through
  // GetSocketDestination see it.
  SetSocketDestination(s, *dest);
  CRedirectRule* rule = Decide(ProgramFileName(), *dest);
  {
    std::unique_lock<std::shared_mutex> l(ownersLock_);
    // A socket taken by the default rule has any earlier entry erased, so a reused handle does not
    // keep an old rule.
    if (rule == defaultRule_.get()) {
      owners_.erase(s);
    } else {
      owners_[s] = rule->Serial();
    }
  }
  if (rule != defaultRule_.get()) SetSocketValue(s, static_cast<int32_t>(rule->Serial()));
  // The owner is recorded before the rule's Connect runs, so the later Send and Recv calls on this
  // socket are routed back to the same rule.
  return rule->Connect(s, name, namelen, lpCallerData, lpCalleeData, lpSQOS, lpGQOS, lpErrno);
}

int CRedirector::Send(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
                      WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                      WSATHREADID* lpThreadId, int* lpErrno) {
  return OwnerOf(s)->Send(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpOverlapped,
                          lpCompletionRoutine, lpThreadId, lpErrno);
}

int CRedirector::Recv(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesRecvd, DWORD* lpFlags,
                      WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                      WSATHREADID* lpThreadId, int* lpErrno) {
  CRedirectRule* rule = OwnerOf(s);
  const int rc = rule->Recv(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpOverlapped,
                            lpCompletionRoutine, lpThreadId, lpErrno);
  // Only for default-rule sockets does the whole bag see the received data through OnRecv, after
  // the read. The default rule's return code is returned either way.
  if (rule == defaultRule_.get()) {
    rules_.OnRecv(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpOverlapped, lpCompletionRoutine,
                  lpThreadId, lpErrno);
  }
  return rc;
}

bool CRedirector::HoldsSocket(SOCKET s) {
  CRedirectRule* rule = OwnerOf(s);
  // A tracing rule keeps every socket. A redirect rule keeps a proxied socket in first-send mode
  // 2, whose preamble still waits for the first line.
  if (rule->traceOn) return true;
  if (rule != defaultRule_.get() && rule->firstSendMode == 2 && rule->IsProxied(s)) return true;
  return next->HoldsSocket(s);
}

void CRedirector::ForgetSocket(SOCKET s) {
  // The owner is looked up before its entry is erased, since OwnerOf would return the default rule
  // afterwards.
  CRedirectRule* rule = OwnerOf(s);
  {
    std::unique_lock<std::shared_mutex> l(ownersLock_);
    owners_.erase(s);
  }
  rule->Forget(s);
  next->ForgetSocket(s);
}

int CRedirector::CloseSocket(SOCKET s, int* lpErrno) {
  // Looked up before the erase for the same reason as in ForgetSocket.
  CRedirectRule* rule = OwnerOf(s);
  {
    std::unique_lock<std::shared_mutex> l(ownersLock_);
    owners_.erase(s);
  }
  return rule->CloseSocket(s, lpErrno);
}
