/*
 * Each operation it overrides writes its record through CReqRule's trace calls and reaches the
 * next layer with its arguments unchanged. The next layer's result is returned as it is. Connects
 * and sends are recorded before they are passed on; receives, listens and accepts are recorded
 * after.
 */
#pragma once
// A rule that only writes a trace record for every socket operation that reaches it
// and hands the operation on.
#include <cstring>
#include <string>

#include "CReqRule.h"
#include "RuleServices.h"

namespace kvlsp {

class CTraceRule : public CReqRule {
 public:
  int Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* cd, WSABUF* ce, QOS* sq, QOS* gq,
              int* e) override {
    // No record is written when the address cannot be converted, but the connect is still passed
    // on.
    if (const auto to = CSockAddr::From(name, namelen)) TraceConnect(*to, {});
    return next->Connect(s, name, namelen, cd, ce, sq, gq, e);
  }
  int Send(SOCKET s, WSABUF* b, DWORD n, DWORD* sent, DWORD flags, WSAOVERLAPPED* ov,
           LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* e) override {
    // Recorded before the send, so the record is written even when the send then fails.
    TraceWsaBufs(s, b, n, SIZE_MAX, "Send", {});
    return next->Send(s, b, n, sent, flags, ov, cr, t, e);
  }
  int SendTo(SOCKET s, WSABUF* b, DWORD n, DWORD* sent, DWORD flags, const sockaddr* to, int tolen,
             WSAOVERLAPPED* ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* e) override {
    TraceWsaBufs(s, b, n, SIZE_MAX, "SendTo", {});
    return next->SendTo(s, b, n, sent, flags, to, tolen, ov, cr, t, e);
  }
  int Recv(SOCKET s, WSABUF* b, DWORD n, DWORD* got, DWORD* flags, WSAOVERLAPPED* ov,
           LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* e) override {
    // Recorded only after a receive that did not fail and that gave a count pointer, with that
    // count as the total.
    const int rc = next->Recv(s, b, n, got, flags, ov, cr, t, e);
    if (rc != SOCKET_ERROR && got != nullptr) TraceWsaBufs(s, b, n, *got, "Recv", {});
    return rc;
  }
  int RecvFrom(SOCKET s, WSABUF* b, DWORD n, DWORD* got, DWORD* flags, sockaddr* from, int* fromlen,
               WSAOVERLAPPED* ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* e) override {
    const int rc = next->RecvFrom(s, b, n, got, flags, from, fromlen, ov, cr, t, e);
    // RecvFrom records under the same type as Recv.
    if (rc != SOCKET_ERROR && got != nullptr) TraceWsaBufs(s, b, n, *got, "Recv", {});
    return rc;
  }
  int Listen(SOCKET s, int backlog, int* e) override {
    // The listen is recorded whether or not it succeeded.
    const int rc = next->Listen(s, backlog, e);
    Trace(s, {}, "Listen", {});
    return rc;
  }
  SOCKET Accept(SOCKET s, sockaddr* addr, int* addrlen, LPCONDITIONPROC cond, DWORD_PTR data, int* e) override {
    const SOCKET a = next->Accept(s, addr, addrlen, cond, data, e);
    if (a != INVALID_SOCKET) TraceAccept(a, {});
    return a;
  }
};

}  // namespace kvlsp
