/*
 * Declares the procedures the bottom layer (CWSPBase) calls to carry out each of the ten stacked
 * operations on the next provider. They mirror the SPI signatures of connect, send, receive,
 * send-to, receive-from, listen, accept, AcceptEx, close and ioctl.
 */
#pragma once
// The provider's own work on the next provider for the ten stacked operations: what
// the bottom layer (CWSPBase) calls.
#include "Kvlsp/include/WinsockSpi.h"

namespace kvlsp {

// Most of these report failure through lpErrno and return the SPI's own result type, such as
// SOCKET_ERROR or INVALID_SOCKET.
int BottomConnect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData,
                  QOS* lpSQOS, QOS* lpGQOS, int* lpErrno);
int BottomSend(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
               WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
               WSATHREADID* lpThreadId, int* lpErrno);
int BottomRecv(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesRecvd, DWORD* lpFlags,
               WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
               WSATHREADID* lpThreadId, int* lpErrno);
int BottomSendTo(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
                 const sockaddr* lpTo, int iTolen, WSAOVERLAPPED* lpOverlapped,
                 LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, WSATHREADID* lpThreadId, int* lpErrno);
int BottomRecvFrom(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesRecvd, DWORD* lpFlags,
                   sockaddr* lpFrom, int* lpFromlen, WSAOVERLAPPED* lpOverlapped,
                   LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, WSATHREADID* lpThreadId, int* lpErrno);
int BottomListen(SOCKET s, int backlog, int* lpErrno);
// Takes the program's condition procedure and callback data as WSPAccept does, and returns the
// accepted socket.
SOCKET BottomAccept(SOCKET s, sockaddr* addr, int* addrlen, LPCONDITIONPROC lpfnCondition, DWORD_PTR dwCallbackData,
                    int* lpErrno);
// Follows the AcceptEx extension function: it returns BOOL and takes no lpErrno, unlike the other
// nine.
BOOL BottomAcceptEx(SOCKET sListenSocket, SOCKET sAcceptSocket, void* lpOutputBuffer, DWORD dwReceiveDataLength,
                    DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength, DWORD* lpdwBytesReceived,
                    WSAOVERLAPPED* lpOverlapped);
// Closing goes through the bottom layer like the others, so the socket's teardown reaches the next
// provider by this path.
int BottomCloseSocket(SOCKET s, int* lpErrno);
// Overlapped ioctls take the same completion routine and thread id as send and receive.
int BottomIoctl(SOCKET s, DWORD dwIoControlCode, void* lpvInBuffer, DWORD cbInBuffer, void* lpvOutBuffer,
                DWORD cbOutBuffer, DWORD* lpcbBytesReturned, WSAOVERLAPPED* lpOverlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, WSATHREADID* lpThreadId, int* lpErrno);

}  // namespace kvlsp
