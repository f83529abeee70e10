#pragma once
// The mail-scanning layer, the top of the provider's stack: every stacked call of the
// program reaches it first. Its rules, newest first: the POP3 rule, then a plain rule
// that takes every other socket and passes it on. The sockets of a relay's own thread
// pass straight to the layer below.
//
// What the mail layer meets on Linux:
// - connect has no caller data (it is null), and the redirector's mode-1 preamble is a
//   send below this layer, so no preamble ever reaches it;
// - the proxy's mail port is ProductSettings::passThroughPort (tests use free ports);
// - receive flags are Linux flags (MSG_PEEK, MSG_WAITALL...);
// - there are no windows to pump.
#include "Kvlsp/provider/CReqRuleBag.h"
#include "Kvlsp/provider/IWSP.h"
#include "Kvlsp/support/CCriticalSection.h"

class CAvCheckLayer : public CWSP {
 public:
  CAvCheckLayer();

  IWSP* SetNext(IWSP* layer) override;
  void LockForFork() override { bag_.LockForFork(); }
  void UnlockAfterFork() override { bag_.UnlockAfterFork(); }

  int Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData, QOS* lpSQOS,
              QOS* lpGQOS, int* lpErrno) override;
  int Send(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
           WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, WSATHREADID* lpThreadId,
           int* lpErrno) override;
  int Recv(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesRecvd, DWORD* lpFlags,
           WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, WSATHREADID* lpThreadId,
           int* lpErrno) override;
  int CloseSocket(SOCKET s, int* lpErrno) override;
  int Ioctl(SOCKET s, DWORD dwIoControlCode, void* lpvInBuffer, DWORD cbInBuffer, void* lpvOutBuffer,
            DWORD cbOutBuffer, DWORD* lpcbBytesReturned, WSAOVERLAPPED* lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, WSATHREADID* lpThreadId, int* lpErrno) override;

  kvlsp::CReqRuleBag& Rules() { return bag_; }

 private:
  // The rule that owns the socket, or nullptr for a relay's own calls.
  kvlsp::CReqRule* OwnerOf(SOCKET s);

  CEventLock lock_;
  kvlsp::CReqRuleBag bag_{kvlsp::CReqRuleBag::Order::kNewestFirst};
};
