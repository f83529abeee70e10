// A base provider for tests: the real libc socket calls, with every call recorded and
// switches for failures. Switches come from the environment at start-up
// (KVLSP_BASE_RESULT, KVLSP_BASE_VERSION, KVLSP_BASE_NULL_ENTRY, KVLSP_BASE_CLEANUP_FAIL)
// or from testbase_set while running ("close_fail", "hold").
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Kvlsp/include/WinsockSpi.h"

// Gives exported functions C names and default visibility so that dlsym can find them by name.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Saved at start-up; Socket and Accept pass each new descriptor through its ModifyIFSHandle, and
// testbase_notify posts through its PostMessage.
WSPUPCALLTABLE gUp;
// Catalog id from the start-up info, handed to ModifyIFSHandle with every new handle.
DWORD gCatalogId = 0;
// Guards gLog, gSwitches and gAsync, and is the mutex that gReleased waits on.
std::mutex gLock;
// Signalled by testbase_set so that transfers waiting in HoldIfAsked check the "hold" switch
// again.
std::condition_variable gReleased;
std::vector<std::string> gLog;
std::map<std::string, int> gSwitches;
// Socket to window and message, taken from the latest AsyncSelect for that socket and read by
// testbase_notify.
std::map<SOCKET, std::pair<HWND, UINT>> gAsync;
// Read from KVLSP_BASE_CLEANUP_FAIL at start-up; while nonzero, Cleanup fails.
int gCleanupFail = 0;

void Record(const std::string& line) {
  std::lock_guard<std::mutex> l(gLock);
  gLog.push_back(line);
}

// A switch that was never set reads as 0, so every switch is off until a test sets it.
int Switch(const char* name) {
  std::lock_guard<std::mutex> l(gLock);
  auto it = gSwitches.find(name);
  return it == gSwitches.end() ? 0 : it->second;
}

// Turns the current errno into a Winsock code in *lpErrno and returns SOCKET_ERROR; it must run
// straight after the failing libc call, before anything else can change errno. EAGAIN and
// EINPROGRESS share one code, and any errno not listed gets the default code.
int Fail(int* lpErrno) {
  // Winsock numbers for the errors these tests meet.
  switch (errno) {
    case EAGAIN: *lpErrno = 10035; break;
    case EINPROGRESS: *lpErrno = 10035; break;
    case ECONNREFUSED: *lpErrno = 10061; break;
    case EBADF: *lpErrno = 10038; break;
    case EPIPE:
    case ECONNRESET: *lpErrno = 10054; break;
    default: *lpErrno = 10022; break;
  }
  return SOCKET_ERROR;
}

// Socket handles here are the libc descriptors themselves; Fd only narrows the type.
int Fd(SOCKET s) { return static_cast<int>(s); }

// Blocks while "hold" is set to a nonzero value and returns at once if it is unset or 0;
// testbase_set wakes the waiter to check again. Only overlapped transfers call it, so a test can
// keep an overlapped request in flight.
void HoldIfAsked() {
  std::unique_lock<std::mutex> l(gLock);
  gReleased.wait(l, [] {
    auto it = gSwitches.find("hold");
    return it == gSwitches.end() || it->second == 0;
  });
}

// The log line carries the catalog id, the reserved value and the flags that arrived here, so a
// test can see what the layer passed down; SOCK_CLOEXEC keeps the descriptor out of programs
// started by exec.
SOCKET Socket(int af, int type, int protocol, WSAPROTOCOL_INFOW* info, GROUP, DWORD flags, int* lpErrno) {
  Record("socket " + std::to_string(info ? info->dwCatalogEntryId : 0) + " reserved " +
         std::to_string(info ? info->dwProviderReserved : 0) + " flags " + std::to_string(flags));
  int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    Fail(lpErrno);
    return INVALID_SOCKET;
  }
  // The handle returned is whatever ModifyIFSHandle gives back; the harness upcall records the
  // pair and returns the descriptor unchanged.
  return gUp.lpWPUModifyIFSHandle(gCatalogId, static_cast<SOCKET>(fd), lpErrno);
}

int CloseSocket(SOCKET s, int* lpErrno) {
  Record("close " + std::to_string(s));
  // With close_fail set, the call reports an error without closing, so the descriptor stays open.
  if (Switch("close_fail")) {
    *lpErrno = 10035;
    return SOCKET_ERROR;
  }
  return ::close(Fd(s)) == 0 ? 0 : Fail(lpErrno);
}

int Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF*, WSABUF*, QOS*, QOS*, int* lpErrno) {
  Record("connect " + std::to_string(s));
  return ::connect(Fd(s), name, static_cast<socklen_t>(namelen)) == 0 ? 0 : Fail(lpErrno);
}

int Bind(SOCKET s, const sockaddr* name, int namelen, int* lpErrno) {
  return ::bind(Fd(s), name, static_cast<socklen_t>(namelen)) == 0 ? 0 : Fail(lpErrno);
}

int Listen(SOCKET s, int backlog, int* lpErrno) {
  Record("listen " + std::to_string(s));
  return ::listen(Fd(s), backlog) == 0 ? 0 : Fail(lpErrno);
}

// addrlen is optional; the int length is copied into a socklen_t for accept4 and copied back
// afterwards. The caller's flags are passed to accept4 together with SOCK_CLOEXEC.
SOCKET Accept(SOCKET s, sockaddr* addr, int* addrlen, LPCONDITIONPROC, DWORD_PTR flags, int* lpErrno) {
  socklen_t len = addrlen ? static_cast<socklen_t>(*addrlen) : 0;
  int fd = ::accept4(Fd(s), addr, addrlen ? &len : nullptr, static_cast<int>(flags) | SOCK_CLOEXEC);
  if (fd < 0) {
    Fail(lpErrno);
    return INVALID_SOCKET;
  }
  if (addrlen) *addrlen = static_cast<int>(len);
  return gUp.lpWPUModifyIFSHandle(gCatalogId, static_cast<SOCKET>(fd), lpErrno);
}

// Shared path for send, recv, sendto and recvfrom, with op doing the libc call. When overlapped,
// the call returns 0 even on failure: the error and byte count reach only the completion routine,
// the count out-parameter is not written, and with no routine the result is dropped. Otherwise
// errors go to *lpErrno and the byte count to *count.
template <typename Op>
int Transfer(const char* what, SOCKET s, WSAOVERLAPPED* ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, DWORD* count,
             int* lpErrno, Op&& op) {
  Record(std::string(what) + " " + std::to_string(s) + (ov ? " overlapped" : ""));
  // The hold comes before the libc call, so a held request has moved no data yet.
  if (ov != nullptr) HoldIfAsked();
  ssize_t n = op();
  int err = 0;
  // Fail writes into the local err, so the overlapped path can hand the code to the routine
  // without touching *lpErrno.
  if (n < 0) Fail(&err);
  if (ov != nullptr) {
    // Completed here, on the issuing thread, as the system would run the routine at
    // that thread's next alertable wait.
    if (cr != nullptr) cr(static_cast<DWORD>(err), n < 0 ? 0 : static_cast<DWORD>(n), ov, 0);
    return 0;
  }
  if (n < 0) {
    *lpErrno = err;
    return SOCKET_ERROR;
  }
  if (count) *count = static_cast<DWORD>(n);
  return 0;
}

// Maps the WSABUFs one to one onto iovecs for a single sendmsg; MSG_NOSIGNAL makes a closed peer
// give EPIPE, which Fail maps, instead of a SIGPIPE that would end the test process.
ssize_t SendBuffers(SOCKET s, WSABUF* b, DWORD n, DWORD flags) {
  std::vector<iovec> iov(n);
  for (DWORD i = 0; i < n; ++i) iov[i] = {b[i].buf, b[i].len};
  msghdr m{};
  m.msg_iov = iov.data();
  m.msg_iovlen = n;
  return ::sendmsg(Fd(s), &m, static_cast<int>(flags) | MSG_NOSIGNAL);
}

// A null flags pointer means no receive flags.
ssize_t RecvBuffers(SOCKET s, WSABUF* b, DWORD n, DWORD* flags) {
  std::vector<iovec> iov(n);
  for (DWORD i = 0; i < n; ++i) iov[i] = {b[i].buf, b[i].len};
  msghdr m{};
  m.msg_iov = iov.data();
  m.msg_iovlen = n;
  return ::recvmsg(Fd(s), &m, flags ? static_cast<int>(*flags) : 0);
}

int Send(SOCKET s, WSABUF* b, DWORD n, DWORD* sent, DWORD flags, WSAOVERLAPPED* ov,
         LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID*, int* lpErrno) {
  return Transfer("send", s, ov, cr, sent, lpErrno, [&] { return SendBuffers(s, b, n, flags); });
}

int Recv(SOCKET s, WSABUF* b, DWORD n, DWORD* got, DWORD* flags, WSAOVERLAPPED* ov,
         LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID*, int* lpErrno) {
  // The caller's flags are read once into f; *flags itself is not changed.
  DWORD f = flags ? *flags : 0;
  return Transfer("recv", s, ov, cr, got, lpErrno, [&] { return RecvBuffers(s, b, n, &f); });
}

// The destination address is ignored: the data goes out on the socket as it is connected, exactly
// as in Send, and only the log word differs.
int SendTo(SOCKET s, WSABUF* b, DWORD n, DWORD* sent, DWORD flags, const sockaddr*, int, WSAOVERLAPPED* ov,
           LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID*, int* lpErrno) {
  return Transfer("sendto", s, ov, cr, sent, lpErrno, [&] { return SendBuffers(s, b, n, flags); });
}

int RecvFrom(SOCKET s, WSABUF* b, DWORD n, DWORD* got, DWORD* flags, sockaddr*, int*, WSAOVERLAPPED* ov,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID*, int* lpErrno) {
  DWORD f = flags ? *flags : 0;
  return Transfer("recvfrom", s, ov, cr, got, lpErrno, [&] { return RecvBuffers(s, b, n, &f); });
}

// Functions handed out by Ioctl. TransmitFile and AcceptEx only record their sockets and report
// success without moving data, so a test can check which sockets the layer passed down.
BOOL LowerTransmitFile(SOCKET s, int, DWORD, DWORD, WSAOVERLAPPED*, TRANSMIT_FILE_BUFFERS*, DWORD) {
  Record("transmitfile " + std::to_string(s));
  return TRUE;
}
BOOL LowerAcceptEx(SOCKET l, SOCKET a, void*, DWORD, DWORD, DWORD, DWORD*, WSAOVERLAPPED*) {
  Record("acceptex " + std::to_string(l) + " " + std::to_string(a));
  return TRUE;
}
// These do nothing; an unknown GUID still gets a non-null pointer, namely LowerUnknownExtension.
void LowerGetAcceptExSockaddrs(void*, DWORD, DWORD, DWORD, sockaddr**, int*, sockaddr**, int*) {}
void LowerUnknownExtension() {}

int Ioctl(SOCKET s, DWORD code, void* in, DWORD inlen, void* out, DWORD outlen, DWORD* ret, WSAOVERLAPPED* ov,
          LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID*, int* lpErrno) {
  Record("ioctl " + std::to_string(s) + " " + std::to_string(code) + (ov ? " overlapped" : ""));
  // in holds the GUID and out receives a function pointer; both are copied with memcpy, so neither
  // buffer needs any alignment. Buffers that are too small fail before anything is read.
  if (code == SIO_GET_EXTENSION_FUNCTION_POINTER) {
    if (inlen < sizeof(GUID) || outlen < sizeof(void*)) {
      *lpErrno = 10014;
      return SOCKET_ERROR;
    }
    GUID id;
    std::memcpy(&id, in, sizeof id);
    void* fn = id == WSAID_TRANSMITFILE           ? reinterpret_cast<void*>(&LowerTransmitFile)
               : id == WSAID_ACCEPTEX             ? reinterpret_cast<void*>(&LowerAcceptEx)
               : id == WSAID_GETACCEPTEXSOCKADDRS ? reinterpret_cast<void*>(&LowerGetAcceptExSockaddrs)
                                                  : reinterpret_cast<void*>(&LowerUnknownExtension);
    std::memcpy(out, &fn, sizeof fn);
    if (ret) *ret = sizeof fn;
    // When overlapped with a routine, the lookup also completes through the routine, with the
    // pointer size as the byte count, and still returns 0.
    if (ov != nullptr && cr != nullptr) cr(0, sizeof fn, ov, 0);
    return 0;
  }
  // Only the Winsock FIONBIO code with a readable unsigned long reaches libc, where it becomes an
  // int on/off flag; every other code fails with one fixed error.
  if (code == static_cast<DWORD>(FIONBIO_WINSOCK) && in != nullptr && inlen >= sizeof(unsigned long)) {
    int on = *static_cast<unsigned long*>(in) != 0;
    return ::ioctl(Fd(s), FIONBIO, &on) == 0 ? 0 : Fail(lpErrno);
  }
  *lpErrno = 10045;
  return SOCKET_ERROR;
}

// Emulates select with poll. The log line lists the read, write and except sets in that order,
// each group opened by "|" even when empty: r={5}, w={6} and e=null give "select | 5 | 6 |".
// owners records which set and event each pollfd came from, so results can be sorted back into
// their sets.
int Select(int, WSAFD_SET* r, WSAFD_SET* w, WSAFD_SET* e, const timeval* timeout, int* lpErrno) {
  std::string line = "select";
  std::vector<pollfd> fds;
  std::vector<std::pair<WSAFD_SET*, short>> owners;
  for (auto [set, ev] : {std::pair{r, short(POLLIN)}, std::pair{w, short(POLLOUT)}, std::pair{e, short(POLLPRI)}}) {
    line += " |";
    for (unsigned i = 0; set && i < set->fd_count; ++i) {
      line += " " + std::to_string(set->fd_array[i]);
      fds.push_back({Fd(set->fd_array[i]), ev, 0});
      owners.emplace_back(set, ev);
    }
  }
  Record(line);
  // A null timeout waits without limit (-1); otherwise the time is truncated to milliseconds, so 1
  // s and 2500 us give 1002.
  int ms = timeout ? static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000) : -1;
  int n = ::poll(fds.data(), fds.size(), ms);
  if (n < 0) return Fail(lpErrno);
  // The sets are cleared only after poll succeeds, so a failure leaves the caller's sets as they
  // were; they are then refilled in place with the ready sockets.
  for (WSAFD_SET* set : {r, w, e}) {
    if (set) set->fd_count = 0;
  }
  int total = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    // POLLERR and POLLHUP count as ready in whichever set the socket came from, so a socket that
    // has hung up shows up as readable; a socket placed in two sets can count twice in the total.
    if ((fds[i].revents & (owners[i].second | POLLERR | POLLHUP)) != 0) {
      owners[i].first->fd_array[owners[i].first->fd_count++] = static_cast<SOCKET>(fds[i].fd);
      ++total;
    }
  }
  return total;
}

int SetSockOpt(SOCKET s, int level, int optname, const char* optval, int optlen, int* lpErrno) {
  // SO_UPDATE_ACCEPT_CONTEXT is only recorded and never reaches libc; optval is read as a SOCKET.
  if (level == SOL_SOCKET_WINSOCK && optname == SO_UPDATE_ACCEPT_CONTEXT) {
    SOCKET v;
    std::memcpy(&v, optval, sizeof v);
    Record("update_accept_context " + std::to_string(s) + " " + std::to_string(v));
    return 0;
  }
  return ::setsockopt(Fd(s), level, optname, optval, static_cast<socklen_t>(optlen)) == 0 ? 0 : Fail(lpErrno);
}

int GetSockOpt(SOCKET s, int level, int optname, char* optval, int* optlen, int* lpErrno) {
  // *optlen is both the buffer size passed in and the length written back on success.
  socklen_t len = static_cast<socklen_t>(*optlen);
  if (::getsockopt(Fd(s), level, optname, optval, &len) != 0) return Fail(lpErrno);
  *optlen = static_cast<int>(len);
  return 0;
}

int GetPeerName(SOCKET s, sockaddr* name, int* namelen, int* lpErrno) {
  socklen_t len = static_cast<socklen_t>(*namelen);
  if (::getpeername(Fd(s), name, &len) != 0) return Fail(lpErrno);
  *namelen = static_cast<int>(len);
  return 0;
}

int GetSockName(SOCKET s, sockaddr* name, int* namelen, int* lpErrno) {
  socklen_t len = static_cast<socklen_t>(*namelen);
  if (::getsockname(Fd(s), name, &len) != 0) return Fail(lpErrno);
  *namelen = static_cast<int>(len);
  return 0;
}

int Shutdown(SOCKET s, int how, int* lpErrno) { return ::shutdown(Fd(s), how) == 0 ? 0 : Fail(lpErrno); }

// A later call for the same socket replaces the target window and message; the events are only
// logged and play no part in where testbase_notify posts.
int AsyncSelect(SOCKET s, HWND window, UINT msg, long events, int*) {
  Record("asyncselect " + std::to_string(s) + " " + std::to_string(msg) + " " + std::to_string(events));
  std::lock_guard<std::mutex> l(gLock);
  gAsync[s] = {window, msg};
  return 0;
}

// Returns zeroed info with a fixed reserved value of 77, which Socket logs as "reserved", so a
// test can follow duplicated info into a later socket call.
int DuplicateSocket(SOCKET s, DWORD, WSAPROTOCOL_INFOW* info, int*) {
  Record("duplicate " + std::to_string(s));
  std::memset(info, 0, sizeof *info);
  info->dwProviderReserved = 77;
  return 0;
}

// Writes an empty string when there is room for one; *length is left unchanged.
int AddressToString(sockaddr*, DWORD, WSAPROTOCOL_INFOW* info, WCHAR* text, DWORD* length, int*) {
  Record("addresstostring " + std::to_string(info->dwCatalogEntryId));
  if (text && length && *length > 0) text[0] = 0;
  return 0;
}

int StringToAddress(WCHAR*, int, WSAPROTOCOL_INFOW* info, sockaddr*, int*, int*) {
  Record("stringtoaddress " + std::to_string(info->dwCatalogEntryId));
  return 0;
}

int Cleanup(int* lpErrno) {
  Record("cleanup");
  if (gCleanupFail) {
    *lpErrno = 10093;
    return SOCKET_ERROR;
  }
  return 0;
}

template <typename... A>
int Quiet(A...) {
  return 0;
}

// Base 0 accepts decimal, 0x hex and leading-0 octal; text that does not parse gives 0, and an
// unset variable gives the fallback.
int EnvInt(const char* name, int fallback) {
  const char* v = getenv(name);
  return v ? static_cast<int>(strtol(v, nullptr, 0)) : fallback;
}

}  // namespace

// The fork handlers are registered once per process: gLock is taken before fork and released in
// both parent and child, so a child never starts with gLock held by a thread that no longer exists
// there.
EXPORT int WSPStartup(WORD, WSPDATA* data, WSAPROTOCOL_INFOW* info, WSPUPCALLTABLE upcalls, WSPPROC_TABLE* t) {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork([] { gLock.lock(); }, [] { gLock.unlock(); }, [] { gLock.unlock(); });
  });
  Record("startup " + std::to_string(info ? info->dwCatalogEntryId : 0));
  // A nonzero KVLSP_BASE_RESULT is returned as it is, before the upcalls, catalog id or table are
  // touched.
  if (int rc = EnvInt("KVLSP_BASE_RESULT", 0)) return rc;
  gUp = upcalls;
  gCatalogId = info ? info->dwCatalogEntryId : 0;
  gCleanupFail = EnvInt("KVLSP_BASE_CLEANUP_FAIL", 0);
  // The chosen version is reported as both the low and the high version.
  data->wVersion = static_cast<WORD>(EnvInt("KVLSP_BASE_VERSION", kWinsockVersion22));
  data->wHighVersion = data->wVersion;
  t->lpWSPAccept = Accept;
  t->lpWSPAddressToString = AddressToString;
  t->lpWSPAsyncSelect = AsyncSelect;
  t->lpWSPBind = Bind;
  // Calls the tests do not exercise are lambdas with no captures, which convert to plain function
  // pointers and report success or an empty result.
  t->lpWSPCancelBlockingCall = [](int*) { return 0; };
  t->lpWSPCleanup = Cleanup;
  t->lpWSPCloseSocket = CloseSocket;
  t->lpWSPConnect = Connect;
  t->lpWSPDuplicateSocket = DuplicateSocket;
  t->lpWSPEnumNetworkEvents = [](SOCKET, WSAEVENT, WSANETWORKEVENTS*, int*) { return 0; };
  t->lpWSPEventSelect = [](SOCKET, WSAEVENT, long, int*) { return 0; };
  t->lpWSPGetOverlappedResult = [](SOCKET, WSAOVERLAPPED*, DWORD*, BOOL, DWORD*, int*) { return TRUE; };
  t->lpWSPGetPeerName = GetPeerName;
  t->lpWSPGetSockName = GetSockName;
  t->lpWSPGetSockOpt = GetSockOpt;
  t->lpWSPGetQOSByName = [](SOCKET, WSABUF*, QOS*, int*) { return FALSE; };
  t->lpWSPIoctl = Ioctl;
  t->lpWSPJoinLeaf = [](SOCKET s, const sockaddr*, int, WSABUF*, WSABUF*, QOS*, QOS*, DWORD, int*) { return s; };
  t->lpWSPListen = Listen;
  t->lpWSPRecv = Recv;
  t->lpWSPRecvDisconnect = [](SOCKET, WSABUF*, int*) { return 0; };
  t->lpWSPRecvFrom = RecvFrom;
  t->lpWSPSelect = Select;
  t->lpWSPSend = Send;
  t->lpWSPSendDisconnect = [](SOCKET, WSABUF*, int*) { return 0; };
  t->lpWSPSendTo = SendTo;
  t->lpWSPSetSockOpt = SetSockOpt;
  t->lpWSPShutdown = Shutdown;
  t->lpWSPSocket = Socket;
  t->lpWSPStringToAddress = StringToAddress;
  // With KVLSP_BASE_NULL_ENTRY set, the shutdown slot is left null after it was filled, so the
  // caller receives a table with one empty entry.
  if (EnvInt("KVLSP_BASE_NULL_ENTRY", 0)) t->lpWSPShutdown = nullptr;
  return 0;
}

// The recorded calls, one per line; the caller frees nothing (the text lives until the
// next call).
EXPORT const char* testbase_log() {
  // The text is rebuilt under gLock on every call and kept in one static string, which all callers
  // share.
  static std::string text;
  std::lock_guard<std::mutex> l(gLock);
  text.clear();
  for (const auto& line : gLog) text += line + "\n";
  return text.c_str();
}

EXPORT void testbase_clear() {
  std::lock_guard<std::mutex> l(gLock);
  gLog.clear();
}

// The lock is released before notify_all, so woken transfers can take it at once and check "hold"
// again.
EXPORT void testbase_set(const char* name, int value) {
  {
    std::lock_guard<std::mutex> l(gLock);
    gSwitches[name] = value;
  }
  gReleased.notify_all();
}

// Posts a lower notice for a socket to the window the provider registered.
EXPORT int testbase_notify(SOCKET s, long event) {
  // Returns 0 for a socket that AsyncSelect never registered; otherwise it posts with the socket
  // as wParam and the event as lParam, and the lock is released first so the window's handler may
  // call back in.
  std::pair<HWND, UINT> target;
  {
    std::lock_guard<std::mutex> l(gLock);
    auto it = gAsync.find(s);
    if (it == gAsync.end()) return 0;
    target = it->second;
  }
  return gUp.lpWPUPostMessage(target.first, target.second, s, event);
}
