/*
 * Ends the chain of layers: each override hands its arguments unchanged to the matching Bottom
 * procedure and returns that procedure's result. It keeps no state and calls no next layer, so the
 * layers above reach the next provider only through these calls.
 */
#pragma once
// The bottom layer: every stacked operation goes to the provider's own procedure that
// works on the next provider.
#include "BottomProcedures.h"
#include "IWSP.h"

// CWSPStack puts one of these at the bottom when it is built and never pops it.
class CWSPBase : public IWSP {
 public:
  // The base adds no checks of its own, so null or invalid arguments reach the bottom procedure as
  // they are.
  int Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData, QOS* lpSQOS,
              QOS* lpGQOS, int* lpErrno) override {
    return kvlsp::BottomConnect(s, name, namelen, lpCallerData, lpCalleeData, lpSQOS, lpGQOS, lpErrno);
  }
  int Send(SOCKET s, WSABUF* b, DWORD n, DWORD* sent, DWORD flags, WSAOVERLAPPED* ov,
           LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* e) override {
    return kvlsp::BottomSend(s, b, n, sent, flags, ov, cr, t, e);
  }
  int Recv(SOCKET s, WSABUF* b, DWORD n, DWORD* got, DWORD* flags, WSAOVERLAPPED* ov,
           LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* e) override {
    return kvlsp::BottomRecv(s, b, n, got, flags, ov, cr, t, e);
  }
  int SendTo(SOCKET s, WSABUF* b, DWORD n, DWORD* sent, DWORD flags, const sockaddr* to, int tolen,
             WSAOVERLAPPED* ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* e) override {
    return kvlsp::BottomSendTo(s, b, n, sent, flags, to, tolen, ov, cr, t, e);
  }
  int RecvFrom(SOCKET s, WSABUF* b, DWORD n, DWORD* got, DWORD* flags, sockaddr* from, int* fromlen,
               WSAOVERLAPPED* ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* e) override {
    return kvlsp::BottomRecvFrom(s, b, n, got, flags, from, fromlen, ov, cr, t, e);
  }
  int Listen(SOCKET s, int backlog, int* e) override { return kvlsp::BottomListen(s, backlog, e); }
  SOCKET Accept(SOCKET s, sockaddr* addr, int* addrlen, LPCONDITIONPROC cond, DWORD_PTR data, int* e) override {
    return kvlsp::BottomAccept(s, addr, addrlen, cond, data, e);
  }
  // AcceptEx takes no error pointer and answers with a BOOL, unlike the other calls here.
  BOOL AcceptEx(SOCKET l, SOCKET a, void* out, DWORD rl, DWORD ll, DWORD rml, DWORD* got,
                WSAOVERLAPPED* ov) override {
    return kvlsp::BottomAcceptEx(l, a, out, rl, ll, rml, got, ov);
  }
  // Closing goes to the bottom procedure only; the base has nothing per socket to drop.
  int CloseSocket(SOCKET s, int* e) override { return kvlsp::BottomCloseSocket(s, e); }
  int Ioctl(SOCKET s, DWORD code, void* in, DWORD inlen, void* out, DWORD outlen, DWORD* ret, WSAOVERLAPPED* ov,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* e) override {
    return kvlsp::BottomIoctl(s, code, in, inlen, out, outlen, ret, ov, cr, t, e);
  }
};
