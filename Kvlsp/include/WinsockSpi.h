#pragma once
// The Winsock 2 service-provider interface as the product's providers and the Winsock
// stand-in (libkvws2.so) speak it on Linux: the catalog's protocol record, the
// procedure and upcall tables, buffers, overlapped structures and select sets.
//
// Linux forms:
// - A socket handle is the kernel descriptor; SOCKET holds it.
// - A window (HWND) is any object that begins with WSPWINDOW: posting a message to it
//   calls its PostMessage (WPUPostMessage does exactly that).
// - An event (WSAEVENT) is an eventfd descriptor; 0 means none.
// - AcceptEx and TransmitFile report their error through errno (the thread's
//   last-error value), holding the Winsock code.
// - WCHAR is char16_t, so the protocol record keeps its 628 bytes.
// - Addresses and flags passed down are Linux values; FIONREAD and FIONBIO keep their
//   Winsock codes.
#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

extern "C" {

using SOCKET = uintptr_t;
using DWORD = uint32_t;
using WORD = uint16_t;
using BOOL = int;
using INT = int;
using UINT = unsigned int;
using DWORD_PTR = uintptr_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using WCHAR = char16_t;
using GROUP = unsigned int;
using WSAEVENT = intptr_t;

inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
inline constexpr WORD kWinsockVersion22 = 0x0202;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

inline constexpr int MAX_PROTOCOL_CHAIN = 7;
inline constexpr int BASE_PROTOCOL = 1;
inline constexpr int LAYERED_PROTOCOL = 0;
inline constexpr int WSAPROTOCOL_LEN = 255;
inline constexpr int MAX_PATH = 260;

struct WSAPROTOCOLCHAIN {
  int ChainLen;  // 0 layered entry, 1 base entry, >1 chain
  DWORD ChainEntries[MAX_PROTOCOL_CHAIN];
};

struct WSAPROTOCOL_INFOW {
  DWORD dwServiceFlags1;
  DWORD dwServiceFlags2;
  DWORD dwServiceFlags3;
  DWORD dwServiceFlags4;
  DWORD dwProviderFlags;
  GUID ProviderId;
  DWORD dwCatalogEntryId;
  WSAPROTOCOLCHAIN ProtocolChain;
  int iVersion;
  int iAddressFamily;
  int iMaxSockAddr;
  int iMinSockAddr;
  int iSocketType;
  int iProtocol;
  int iProtocolMaxOffset;
  int iNetworkByteOrder;
  int iSecurityScheme;
  DWORD dwMessageSize;
  DWORD dwProviderReserved;
  WCHAR szProtocol[WSAPROTOCOL_LEN + 1];
};
static_assert(sizeof(WSAPROTOCOL_INFOW) == 628, "the catalog stores 628-byte records");

inline constexpr DWORD XP1_IFS_HANDLES = 0x00020000;
inline constexpr DWORD PFL_HIDDEN = 0x00000004;

struct WSPDATA {
  WORD wVersion;
  WORD wHighVersion;
  WCHAR szDescription[WSAPROTOCOL_LEN + 1];
};

struct WSABUF {
  uint32_t len;
  char* buf;
};

// Internal: status (WSS_OPERATION_IN_PROGRESS while pending); InternalHigh: bytes;
// Offset: the Winsock error; OffsetHigh: flags; hEvent: signalled on completion.
struct WSAOVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  WSAEVENT hEvent;
};
inline constexpr uintptr_t WSS_OPERATION_IN_PROGRESS = 259;

using LPWSAOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD dwError, DWORD cbTransferred,
                                                    WSAOVERLAPPED* lpOverlapped, DWORD dwFlags);

// Names the thread that an upcall queues work to.
struct WSATHREADID {
  void* ThreadHandle;
  DWORD_PTR Reserved;
};

struct WSPWINDOW {
  BOOL (*PostMessage)(WSPWINDOW* self, UINT msg, WPARAM wParam, LPARAM lParam);
};
using HWND = WSPWINDOW*;
inline constexpr UINT WM_USER = 0x0400;

// Winsock's select set: a count and up to 64 handles (a caller may allocate more).
inline constexpr unsigned kFdSetSize = 64;
struct WSAFD_SET {
  unsigned fd_count;
  SOCKET fd_array[kFdSetSize];
};

struct QOS;
struct WSANETWORKEVENTS {
  long lNetworkEvents;
  int iErrorCode[10];
};

inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_OOB = 0x04;
inline constexpr long FD_ACCEPT = 0x08;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;

inline constexpr DWORD WSA_FLAG_OVERLAPPED = 0x01;
inline constexpr int SOL_SOCKET_WINSOCK = 0xFFFF;
inline constexpr int SO_UPDATE_ACCEPT_CONTEXT = 0x700B;
inline constexpr DWORD SIO_GET_EXTENSION_FUNCTION_POINTER = 0xC8000006;
inline constexpr long FIONREAD_WINSOCK = 0x4004667F;
inline constexpr long FIONBIO_WINSOCK = static_cast<long>(0x8004667E);
// This system's own control code (a vendor code, output: one DWORD): may the socket
// leave the provider? 1: the provider let it go and keeps nothing of it, so that the
// Winsock library may hand the socket's later calls to the system directly; 0: a layer
// still acts on its calls. Only a socket whose next provider is the base provider of its
// chain can leave.
inline constexpr DWORD SIO_KV_LEAVE_PROVIDER = 0x58004B01;

inline constexpr GUID WSAID_TRANSMITFILE = {0xB5367DF0, 0xCBAC, 0x11CF, {0x95, 0xCA, 0x00, 0x80, 0x5F, 0x48, 0xA1, 0x92}};
inline constexpr GUID WSAID_ACCEPTEX = {0xB5367DF1, 0xCBAC, 0x11CF, {0x95, 0xCA, 0x00, 0x80, 0x5F, 0x48, 0xA1, 0x92}};
inline constexpr GUID WSAID_GETACCEPTEXSOCKADDRS = {0xB5367DF2, 0xCBAC, 0x11CF, {0x95, 0xCA, 0x00, 0x80, 0x5F, 0x48, 0xA1, 0x92}};

using LPCONDITIONPROC = int (*)(WSABUF* lpCallerId, WSABUF* lpCallerData, QOS* lpSQOS, QOS* lpGQOS,
                                WSABUF* lpCalleeId, WSABUF* lpCalleeData, GROUP* g, DWORD_PTR dwCallbackData);
using LPBLOCKINGCALLBACK = BOOL (*)(DWORD_PTR dwContext);
using LPWSAUSERAPC = void (*)(DWORD_PTR dwContext);

struct TRANSMIT_FILE_BUFFERS {
  void* Head;
  DWORD HeadLength;
  void* Tail;
  DWORD TailLength;
};
using LPFN_TRANSMITFILE = BOOL (*)(SOCKET hSocket, int hFile, DWORD nNumberOfBytesToWrite,
                                   DWORD nNumberOfBytesPerSend, WSAOVERLAPPED* lpOverlapped,
                                   TRANSMIT_FILE_BUFFERS* lpTransmitBuffers, DWORD dwReserved);
using LPFN_ACCEPTEX = BOOL (*)(SOCKET sListenSocket, SOCKET sAcceptSocket, void* lpOutputBuffer,
                               DWORD dwReceiveDataLength, DWORD dwLocalAddressLength,
                               DWORD dwRemoteAddressLength, DWORD* lpdwBytesReceived,
                               WSAOVERLAPPED* lpOverlapped);
using LPFN_GETACCEPTEXSOCKADDRS = void (*)(void* lpOutputBuffer, DWORD dwReceiveDataLength,
                                           DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength,
                                           sockaddr** LocalSockaddr, int* LocalSockaddrLength,
                                           sockaddr** RemoteSockaddr, int* RemoteSockaddrLength);

// The 30 procedures, in their table order.
struct WSPPROC_TABLE {
  SOCKET (*lpWSPAccept)(SOCKET s, sockaddr* addr, int* addrlen, LPCONDITIONPROC lpfnCondition,
                        DWORD_PTR dwCallbackData, int* lpErrno);
  int (*lpWSPAddressToString)(sockaddr* lpsaAddress, DWORD dwAddressLength, WSAPROTOCOL_INFOW* lpProtocolInfo,
                              WCHAR* lpszAddressString, DWORD* lpdwAddressStringLength, int* lpErrno);
  int (*lpWSPAsyncSelect)(SOCKET s, HWND hWnd, UINT wMsg, long lEvent, int* lpErrno);
  int (*lpWSPBind)(SOCKET s, const sockaddr* name, int namelen, int* lpErrno);
  int (*lpWSPCancelBlockingCall)(int* lpErrno);
  int (*lpWSPCleanup)(int* lpErrno);
  int (*lpWSPCloseSocket)(SOCKET s, int* lpErrno);
  int (*lpWSPConnect)(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData,
                      QOS* lpSQOS, QOS* lpGQOS, int* lpErrno);
  int (*lpWSPDuplicateSocket)(SOCKET s, DWORD dwProcessId, WSAPROTOCOL_INFOW* lpProtocolInfo, int* lpErrno);
  int (*lpWSPEnumNetworkEvents)(SOCKET s, WSAEVENT hEventObject, WSANETWORKEVENTS* lpNetworkEvents, int* lpErrno);
  int (*lpWSPEventSelect)(SOCKET s, WSAEVENT hEventObject, long lNetworkEvents, int* lpErrno);
  BOOL (*lpWSPGetOverlappedResult)(SOCKET s, WSAOVERLAPPED* lpOverlapped, DWORD* lpcbTransfer, BOOL fWait,
                                   DWORD* lpdwFlags, int* lpErrno);
  int (*lpWSPGetPeerName)(SOCKET s, sockaddr* name, int* namelen, int* lpErrno);
  int (*lpWSPGetSockName)(SOCKET s, sockaddr* name, int* namelen, int* lpErrno);
  int (*lpWSPGetSockOpt)(SOCKET s, int level, int optname, char* optval, int* optlen, int* lpErrno);
  BOOL (*lpWSPGetQOSByName)(SOCKET s, WSABUF* lpQOSName, QOS* lpQOS, int* lpErrno);
  int (*lpWSPIoctl)(SOCKET s, DWORD dwIoControlCode, void* lpvInBuffer, DWORD cbInBuffer, void* lpvOutBuffer,
                    DWORD cbOutBuffer, DWORD* lpcbBytesReturned, WSAOVERLAPPED* lpOverlapped,
                    LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, WSATHREADID* lpThreadId, int* lpErrno);
  SOCKET (*lpWSPJoinLeaf)(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData,
                          QOS* lpSQOS, QOS* lpGQOS, DWORD dwFlags, int* lpErrno);
  int (*lpWSPListen)(SOCKET s, int backlog, int* lpErrno);
  int (*lpWSPRecv)(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesRecvd, DWORD* lpFlags,
                   WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                   WSATHREADID* lpThreadId, int* lpErrno);
  int (*lpWSPRecvDisconnect)(SOCKET s, WSABUF* lpInboundDisconnectData, int* lpErrno);
  int (*lpWSPRecvFrom)(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesRecvd,
                       DWORD* lpFlags, sockaddr* lpFrom, int* lpFromlen, WSAOVERLAPPED* lpOverlapped,
                       LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, WSATHREADID* lpThreadId,
                       int* lpErrno);
  int (*lpWSPSelect)(int nfds, WSAFD_SET* readfds, WSAFD_SET* writefds, WSAFD_SET* exceptfds,
                     const timeval* timeout, int* lpErrno);
  int (*lpWSPSend)(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
                   WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                   WSATHREADID* lpThreadId, int* lpErrno);
  int (*lpWSPSendDisconnect)(SOCKET s, WSABUF* lpOutboundDisconnectData, int* lpErrno);
  int (*lpWSPSendTo)(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
                     const sockaddr* lpTo, int iTolen, WSAOVERLAPPED* lpOverlapped,
                     LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, WSATHREADID* lpThreadId,
                     int* lpErrno);
  int (*lpWSPSetSockOpt)(SOCKET s, int level, int optname, const char* optval, int optlen, int* lpErrno);
  int (*lpWSPShutdown)(SOCKET s, int how, int* lpErrno);
  SOCKET (*lpWSPSocket)(int af, int type, int protocol, WSAPROTOCOL_INFOW* lpProtocolInfo, GROUP g,
                        DWORD dwFlags, int* lpErrno);
  int (*lpWSPStringToAddress)(WCHAR* AddressString, int AddressFamily, WSAPROTOCOL_INFOW* lpProtocolInfo,
                              sockaddr* lpAddress, int* lpAddressLength, int* lpErrno);
};
static_assert(sizeof(WSPPROC_TABLE) == 30 * sizeof(void*));

// The 15 upcalls the Winsock library gives a provider, in their table order.
struct WSPUPCALLTABLE {
  BOOL (*lpWPUCloseEvent)(WSAEVENT hEvent, int* lpErrno);
  int (*lpWPUCloseSocketHandle)(SOCKET s, int* lpErrno);
  WSAEVENT (*lpWPUCreateEvent)(int* lpErrno);
  SOCKET (*lpWPUCreateSocketHandle)(DWORD dwCatalogEntryId, DWORD_PTR dwContext, int* lpErrno);
  int (*lpWPUFDIsSet)(SOCKET s, WSAFD_SET* set);
  int (*lpWPUGetProviderPath)(GUID* lpProviderId, WCHAR* lpszProviderDllPath, int* lpProviderDllPathLen,
                              int* lpErrno);
  SOCKET (*lpWPUModifyIFSHandle)(DWORD dwCatalogEntryId, SOCKET ProposedHandle, int* lpErrno);
  BOOL (*lpWPUPostMessage)(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
  int (*lpWPUQueryBlockingCallback)(DWORD dwCatalogEntryId, LPBLOCKINGCALLBACK* lplpfnCallback,
                                    DWORD_PTR* lpdwContext, int* lpErrno);
  int (*lpWPUQuerySocketHandleContext)(SOCKET s, DWORD_PTR* lpContext, int* lpErrno);
  int (*lpWPUQueueApc)(WSATHREADID* lpThreadId, LPWSAUSERAPC lpfnUserApc, DWORD_PTR dwContext, int* lpErrno);
  BOOL (*lpWPUResetEvent)(WSAEVENT hEvent, int* lpErrno);
  BOOL (*lpWPUSetEvent)(WSAEVENT hEvent, int* lpErrno);
  int (*lpWPUOpenCurrentThread)(WSATHREADID* lpThreadId, int* lpErrno);
  int (*lpWPUCloseThread)(WSATHREADID* lpThreadId, int* lpErrno);
};
static_assert(sizeof(WSPUPCALLTABLE) == 15 * sizeof(void*));

using LPWSPSTARTUP = int (*)(WORD wVersionRequested, WSPDATA* lpWSPData, WSAPROTOCOL_INFOW* lpProtocolInfo,
                             WSPUPCALLTABLE UpcallTable, WSPPROC_TABLE* lpProcTable);

// What "the Winsock library" exports to providers (libkvws2.so, or a test harness).
using LPWSCENUMPROTOCOLS = int (*)(int* lpiProtocols, WSAPROTOCOL_INFOW* lpProtocolBuffer,
                                   DWORD* lpdwBufferLength, int* lpErrno);
using LPWPUCOMPLETEOVERLAPPEDREQUEST = int (*)(SOCKET s, WSAOVERLAPPED* lpOverlapped, DWORD dwError,
                                               DWORD cbTransferred, int* lpErrno);

}  // extern "C"
