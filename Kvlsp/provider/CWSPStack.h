#pragma once
// An ordered stack of layers, bottom first, starting with CWSPBase. Each stacked
// operation goes to the top layer; a layer pushed later is called earlier. The stack
// owns its layers.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "IWSP.h"

class CWSPStack : public IWSP {
 public:
  CWSPStack();
  ~CWSPStack() override;

  // Links the layer to the current top and makes it the top. Used during set-up only.
  void Push(std::unique_ptr<IWSP> layer);
  // Takes the top layer off again (never the bottom one), for set-up that is undone
  // while no call runs through the stack; null when only the bottom is left.
  std::unique_ptr<IWSP> Pop();
  IWSP* Top() const { return top_.load(std::memory_order_acquire); }
  size_t Size();

  // The fork handlers hold the stack's lock across fork; each layer's own locks go with
  // it, top layer first.
  void LockForFork() override {
    lock_.lock();
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) (*it)->LockForFork();
  }
  void UnlockAfterFork() override {
    for (auto& layer : layers_) layer->UnlockAfterFork();
    lock_.unlock();
  }

  bool HoldsSocket(SOCKET s) override { return Top()->HoldsSocket(s); }
  void ForgetSocket(SOCKET s) override { Top()->ForgetSocket(s); }
  int Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData, QOS* lpSQOS,
              QOS* lpGQOS, int* lpErrno) override {
    return Top()->Connect(s, name, namelen, lpCallerData, lpCalleeData, lpSQOS, lpGQOS, lpErrno);
  }
  int Send(SOCKET s, WSABUF* b, DWORD n, DWORD* sent, DWORD flags, WSAOVERLAPPED* ov,
           LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* e) override {
    return Top()->Send(s, b, n, sent, flags, ov, cr, t, e);
  }
  int Recv(SOCKET s, WSABUF* b, DWORD n, DWORD* got, DWORD* flags, WSAOVERLAPPED* ov,
           LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* e) override {
    return Top()->Recv(s, b, n, got, flags, ov, cr, t, e);
  }
  int SendTo(SOCKET s, WSABUF* b, DWORD n, DWORD* sent, DWORD flags, const sockaddr* to, int tolen,
             WSAOVERLAPPED* ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* e) override {
    return Top()->SendTo(s, b, n, sent, flags, to, tolen, ov, cr, t, e);
  }
  int RecvFrom(SOCKET s, WSABUF* b, DWORD n, DWORD* got, DWORD* flags, sockaddr* from, int* fromlen,
               WSAOVERLAPPED* ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* e) override {
    return Top()->RecvFrom(s, b, n, got, flags, from, fromlen, ov, cr, t, e);
  }
  int Listen(SOCKET s, int backlog, int* e) override { return Top()->Listen(s, backlog, e); }
  SOCKET Accept(SOCKET s, sockaddr* addr, int* addrlen, LPCONDITIONPROC cond, DWORD_PTR data, int* e) override {
    return Top()->Accept(s, addr, addrlen, cond, data, e);
  }
  BOOL AcceptEx(SOCKET l, SOCKET a, void* out, DWORD rl, DWORD ll, DWORD rml, DWORD* got,
                WSAOVERLAPPED* ov) override {
    return Top()->AcceptEx(l, a, out, rl, ll, rml, got, ov);
  }
  int CloseSocket(SOCKET s, int* e) override { return Top()->CloseSocket(s, e); }
  int Ioctl(SOCKET s, DWORD code, void* in, DWORD inlen, void* out, DWORD outlen, DWORD* ret, WSAOVERLAPPED* ov,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* e) override {
    return Top()->Ioctl(s, code, in, inlen, out, outlen, ret, ov, cr, t, e);
  }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<IWSP>> layers_;
  std::atomic<IWSP*> top_{nullptr};
};
