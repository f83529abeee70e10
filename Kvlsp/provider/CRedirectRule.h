#pragma once
// The rule class of the redirect layer: it lets a program's connection go direct, or
// connects the socket to the local proxy and tells the proxy, in a short preamble,
// where the program wanted to go and which program it is.
//
// Preamble mode 1: the three lines and "#" go out right after the proxy connection is
// made, before any byte of the program. Mode 2: the three lines go behind the
// program's first line (the request line of a web request).
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "CReqRule.h"
#include "CReqRuleBag.h"
#include "RuleServices.h"

namespace kvlsp {

class CRedirectRule : public CReqRule {
 public:
  enum Action : uint32_t { kRedirect = 0, kDirect = 1, kUndecided = 3 };
  static constexpr int kProxyWaitMs = 1000;

  CRedirectRule() = default;

  void SetRedirect() { action = kRedirect; }
  void SetDirect() { action = kDirect; }

  // The rule's named event exists.
  virtual bool IsActive() const;
  virtual bool MatchesPort(uint16_t port) const { return MatchesRemotePort(port); }
  virtual bool MatchesProgram(std::string_view name) const { return MatchesProcess(name); }
  // Active, the program, not loopback, not on an own subnet, the port. An IPv6
  // destination never matches a rule of preamble mode 1: the proxy's pass-through side
  // reads IPv4 preambles only.
  bool Matches(std::string_view name, const CSockAddr& to) override;
  virtual uint32_t Decide(std::string_view name, const CSockAddr& to) {
    return Matches(name, to) ? action : kUndecided;
  }
  virtual bool ShouldRedirect(std::string_view, const CSockAddr&) const { return action == kRedirect; }
  // The three lines for a connection to `to` (without "#"); false without a program name.
  virtual bool BuildPreamble(const CSockAddr& to, std::string* out) const;
  static std::string PreambleText(const CSockAddr& to, std::string_view program);

  int Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData, QOS* lpSQOS,
              QOS* lpGQOS, int* lpErrno) override;
  int Send(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
           WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
           WSATHREADID* lpThreadId, int* lpErrno) override;
  int Recv(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesRecvd, DWORD* lpFlags,
           WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
           WSATHREADID* lpThreadId, int* lpErrno) override;
  int CloseSocket(SOCKET s, int* lpErrno) override;

  // Sends the text whole through the next layer (waiting while it would block, at
  // most kProxyWaitMs at a time); false on failure.
  bool SendString(SOCKET s, std::string_view text, int* lpErrno);

  bool IsProxied(SOCKET s) const;
  // Drops what the rule keeps of a socket that leaves the provider.
  void Forget(SOCKET s);
  bool ProxyUnreachable() const { return proxyUnreachable_; }

  uint32_t action = kUndecided;
  uint32_t preambleMode = 0;
  uint32_t firstSendMode = 0;
  uint16_t targetPort = 0;
  uint32_t proxyAddress = 0x7F000001;  // host order
  std::string activeEventName = "KelvarionParametersChanged";
  CReqRuleBag* bag = nullptr;
  // Keeps rules that ask each other from looping; per thread.
  bool GuardSet() const;
  void LockForFork() override {
    CReqRule::LockForFork();
    statesLock_.lock();
  }
  void UnlockAfterFork() override {
    statesLock_.unlock();
    CReqRule::UnlockAfterFork();
  }
  void SetGuard(bool on);

 private:
  struct SocketState {
    std::mutex lock;
    CSockAddr to{sockaddr_in{}};
    bool proxied = false;
    CFirstLineScanner scanner;
  };
  std::shared_ptr<SocketState> State(SOCKET s) const;
  // Connects to the proxy (an IPv6 socket through the IPv4-mapped address) and, in mode
  // 1, sends the preamble; false when any of it fails.
  bool ConnectProxy(SOCKET s, int family, const CSockAddr& to, QOS* lpSQOS, QOS* lpGQOS);

  mutable std::mutex statesLock_;
  std::unordered_map<SOCKET, std::shared_ptr<SocketState>> states_;
  std::atomic<bool> proxyUnreachable_{false};
  std::atomic<uint64_t> proxyUnreachableSince_{0};
};

}  // namespace kvlsp
