#pragma once
// The layer interface of the provider's stack, and CWSP, the layer that hands every
// call on unchanged. Slots 3 to 12 take the arguments of the procedures of the same
// names and answer like them: SOCKET_ERROR (or INVALID_SOCKET) with the Winsock code
// stored through lpErrno; AcceptEx answers FALSE with the code in errno.
#include <cstdint>

#include "Kvlsp/include/WinsockSpi.h"

class IWSP {
 public:
  virtual ~IWSP() = default;
  virtual IWSP* SetNext(IWSP* layer) { return next = layer; }
  // A layer with locks of its own takes them before a fork and gives them back after it
  // (in parent and child), so that a child never inherits one held by another thread.
  virtual void LockForFork() {}
  virtual void UnlockAfterFork() {}
  virtual uint32_t SetLink(uint32_t value) { return link = value; }
  // Whether this layer, or one below it, still acts on a socket's calls once the socket
  // was decided (connected, listening, or a new datagram socket). A socket that no layer
  // holds may leave the provider: the program's later calls then go to the system
  // directly. ForgetSocket drops what a layer keeps of such a socket.
  virtual bool HoldsSocket(SOCKET s) { return next != nullptr && next->HoldsSocket(s); }
  virtual void ForgetSocket(SOCKET s) {
    if (next != nullptr) next->ForgetSocket(s);
  }
  virtual int Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData,
                      QOS* lpSQOS, QOS* lpGQOS, int* lpErrno) = 0;
  virtual int Send(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
                   WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                   WSATHREADID* lpThreadId, int* lpErrno) = 0;
  virtual int Recv(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesRecvd, DWORD* lpFlags,
                   WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                   WSATHREADID* lpThreadId, int* lpErrno) = 0;
  virtual int SendTo(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
                     const sockaddr* lpTo, int iTolen, WSAOVERLAPPED* lpOverlapped,
                     LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, WSATHREADID* lpThreadId,
                     int* lpErrno) = 0;
  virtual int RecvFrom(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesRecvd,
                       DWORD* lpFlags, sockaddr* lpFrom, int* lpFromlen, WSAOVERLAPPED* lpOverlapped,
                       LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, WSATHREADID* lpThreadId,
                       int* lpErrno) = 0;
  virtual int Listen(SOCKET s, int backlog, int* lpErrno) = 0;
  virtual SOCKET Accept(SOCKET s, sockaddr* addr, int* addrlen, LPCONDITIONPROC lpfnCondition,
                        DWORD_PTR dwCallbackData, int* lpErrno) = 0;
  virtual BOOL AcceptEx(SOCKET sListenSocket, SOCKET sAcceptSocket, void* lpOutputBuffer, DWORD dwReceiveDataLength,
                        DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength, DWORD* lpdwBytesReceived,
                        WSAOVERLAPPED* lpOverlapped) = 0;
  virtual int CloseSocket(SOCKET s, int* lpErrno) = 0;
  virtual int Ioctl(SOCKET s, DWORD dwIoControlCode, void* lpvInBuffer, DWORD cbInBuffer, void* lpvOutBuffer,
                    DWORD cbOutBuffer, DWORD* lpcbBytesReturned, WSAOVERLAPPED* lpOverlapped,
                    LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, WSATHREADID* lpThreadId,
                    int* lpErrno) = 0;

  IWSP* next = nullptr;
  uint32_t link = 0;
};

class CWSP : public IWSP {
 public:
  int Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData, QOS* lpSQOS,
              QOS* lpGQOS, int* lpErrno) override {
    return next->Connect(s, name, namelen, lpCallerData, lpCalleeData, lpSQOS, lpGQOS, lpErrno);
  }
  int Send(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
           WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
           WSATHREADID* lpThreadId, int* lpErrno) override {
    return next->Send(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpOverlapped, lpCompletionRoutine,
                      lpThreadId, lpErrno);
  }
  int Recv(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesRecvd, DWORD* lpFlags,
           WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
           WSATHREADID* lpThreadId, int* lpErrno) override {
    return next->Recv(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpOverlapped, lpCompletionRoutine,
                      lpThreadId, lpErrno);
  }
  int SendTo(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
             const sockaddr* lpTo, int iTolen, WSAOVERLAPPED* lpOverlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, WSATHREADID* lpThreadId, int* lpErrno) override {
    return next->SendTo(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpTo, iTolen, lpOverlapped,
                        lpCompletionRoutine, lpThreadId, lpErrno);
  }
  int RecvFrom(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesRecvd, DWORD* lpFlags,
               sockaddr* lpFrom, int* lpFromlen, WSAOVERLAPPED* lpOverlapped,
               LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, WSATHREADID* lpThreadId,
               int* lpErrno) override {
    return next->RecvFrom(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpFrom, lpFromlen,
                          lpOverlapped, lpCompletionRoutine, lpThreadId, lpErrno);
  }
  int Listen(SOCKET s, int backlog, int* lpErrno) override { return next->Listen(s, backlog, lpErrno); }
  SOCKET Accept(SOCKET s, sockaddr* addr, int* addrlen, LPCONDITIONPROC lpfnCondition, DWORD_PTR dwCallbackData,
                int* lpErrno) override {
    return next->Accept(s, addr, addrlen, lpfnCondition, dwCallbackData, lpErrno);
  }
  BOOL AcceptEx(SOCKET sListenSocket, SOCKET sAcceptSocket, void* lpOutputBuffer, DWORD dwReceiveDataLength,
                DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength, DWORD* lpdwBytesReceived,
                WSAOVERLAPPED* lpOverlapped) override {
    return next->AcceptEx(sListenSocket, sAcceptSocket, lpOutputBuffer, dwReceiveDataLength, dwLocalAddressLength,
                          dwRemoteAddressLength, lpdwBytesReceived, lpOverlapped);
  }
  int CloseSocket(SOCKET s, int* lpErrno) override { return next->CloseSocket(s, lpErrno); }
  int Ioctl(SOCKET s, DWORD dwIoControlCode, void* lpvInBuffer, DWORD cbInBuffer, void* lpvOutBuffer,
            DWORD cbOutBuffer, DWORD* lpcbBytesReturned, WSAOVERLAPPED* lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, WSATHREADID* lpThreadId, int* lpErrno) override {
    return next->Ioctl(s, dwIoControlCode, lpvInBuffer, cbInBuffer, lpvOutBuffer, cbOutBuffer, lpcbBytesReturned,
                       lpOverlapped, lpCompletionRoutine, lpThreadId, lpErrno);
  }
};
