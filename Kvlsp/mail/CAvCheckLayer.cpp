#include "CAvCheckLayer.h"

#include <sys/ioctl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "CAvPop3Rule.h"
#include "CPop3Relay.h"
#include "MailRewrite.h"
#include "ProductPaths.h"
#include "common/Brand.h"
#include "Kvlsp/provider/RuleServices.h"
#include "Kvlsp/support/CFilePath.h"

namespace {

void UseMailLog(kvlsp::CReqRule& rule) {
  CFilePath path;
  if (!MakeLogFilePath(path, true, false)) return;
  path.name = "AvCheck";
  rule.SetLogFile(path.GetPath());
}

}  // namespace

CAvCheckLayer::CAvCheckLayer() {
  std::lock_guard<CEventLock> l(lock_);
  // Relay threads use these to the end of their channels. Made now, they are destroyed
  // at exit only after the relays were stopped (exit handlers run in reverse order).
  (void)GetAvKeyPath();
  (void)kv::GetBrand();
  (void)MailTexts::ScannerName();
  static std::once_flag once;
  std::call_once(once, [] { std::atexit([] { CPop3Relay::StopAll(std::chrono::seconds(2)); }); });
  auto plain = std::make_unique<kvlsp::CReqRule>();
  UseMailLog(*plain);
  bag_.Add(std::move(plain));
  auto pop3 = std::make_unique<CAvPop3Rule>();
  UseMailLog(*pop3);
  bag_.Add(std::move(pop3));
}

IWSP* CAvCheckLayer::SetNext(IWSP* layer) {
  next = layer;
  bag_.SetNext(layer);
  return layer;
}

kvlsp::CReqRule* CAvCheckLayer::OwnerOf(SOCKET s) {
  return CPop3Relay::OnRelayThread() ? nullptr : bag_.FindRuleForSocket(s);
}

int CAvCheckLayer::Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData,
                           QOS* lpSQOS, QOS* lpGQOS, int* lpErrno) {
  kvlsp::CReqRule* rule = nullptr;
  if (!CPop3Relay::OnRelayThread() && name != nullptr && name->sa_family == AF_INET &&
      namelen >= static_cast<int>(sizeof(sockaddr_in))) {
    sockaddr_in to{};
    std::memcpy(&to, name, sizeof to);
    rule = bag_.FindRuleForProcess(kvlsp::ProgramFileName(), to);
  }
  IWSP* target = rule != nullptr ? static_cast<IWSP*>(rule) : next;
  return target->Connect(s, name, namelen, lpCallerData, lpCalleeData, lpSQOS, lpGQOS, lpErrno);
}

int CAvCheckLayer::Send(SOCKET s, WSABUF* b, DWORD n, DWORD* sent, DWORD flags, WSAOVERLAPPED* ov,
                        LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* e) {
  // The relay has the program's bytes on its own connection: no rule of this layer
  // acts on a Send, and asking the bag would cost two system calls per call.
  return next->Send(s, b, n, sent, flags, ov, cr, t, e);
}

int CAvCheckLayer::Recv(SOCKET s, WSABUF* b, DWORD n, DWORD* got, DWORD* flags, WSAOVERLAPPED* ov,
                        LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* e) {
  const int rc = next->Recv(s, b, n, got, flags, ov, cr, t, e);
  if (!CPop3Relay::OnRelayThread()) bag_.OnRecv(s, b, n, got, flags, ov, cr, t, e);
  return rc;
}

int CAvCheckLayer::CloseSocket(SOCKET s, int* e) {
  kvlsp::CReqRule* rule = OwnerOf(s);
  IWSP* target = rule != nullptr ? static_cast<IWSP*>(rule) : next;
  return target->CloseSocket(s, e);
}

int CAvCheckLayer::Ioctl(SOCKET s, DWORD code, void* in, DWORD inlen, void* out, DWORD outlen, DWORD* ret,
                         WSAOVERLAPPED* ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* e) {
  // FIONREAD stays the kernel's: the program's socket is a real connection to the relay.
  kvlsp::CReqRule* rule = code == 0x4004667F ? OwnerOf(s) : nullptr;
  IWSP* target = rule != nullptr ? static_cast<IWSP*>(rule) : next;
  return target->Ioctl(s, code, in, inlen, out, outlen, ret, ov, cr, t, e);
}
