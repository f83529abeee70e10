/*
 * Fills a Winsock service provider's procedure table with functions that pass each call to the
 * matching libc socket call, a SOCKET being the file descriptor number itself. BaseStartup must
 * run first: it stores the upcall table and catalog id that Register uses to hand each new
 * descriptor back to the Winsock layer. Failures go through Fail, which keeps both errno and its
 * Winsock translation in LastBaseError. Overlapped I/O and several other entries are refused with
 * one fixed error code, and every send and receive variant funnels into SendMsg or RecvMsg.
 */
#include "BaseProvider.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "LibcCalls.h"
#include "platform/WinsockErrors.h"

namespace kvws2 {

namespace {

// Set only by BaseStartup, so it must run before any socket is created or accepted.
WSPUPCALLTABLE gUp;
DWORD gCatalogId = 0;

// A SOCKET is the descriptor number; no table maps between the two.
int Fd(SOCKET s) { return static_cast<int>(s); }

// Reads errno before anything else can change it, records both the raw value and its Winsock
// translation, and returns SOCKET_ERROR so that callers can return its result directly.
int Fail(int* lpErrno) {
  SavedError& e = LastBaseError();
  e.err = errno;
  e.code = kv::WinsockErrorFromErrno(errno);
  *lpErrno = e.code;
  return SOCKET_ERROR;
}

// A negative fd means the libc call failed with errno set; otherwise the descriptor goes to the
// upcall, whose result becomes the SOCKET the application sees.
SOCKET Register(int fd, int* lpErrno) {
  if (fd < 0) {
    Fail(lpErrno);
    return INVALID_SOCKET;
  }
  return gUp.lpWPUModifyIFSHandle(gCatalogId, static_cast<SOCKET>(fd), lpErrno);
}

// The same code for every refused operation, whatever the reason.
int Unsupported(int* lpErrno) {
  *lpErrno = 10045;
  return SOCKET_ERROR;
}

// Protocol info, group and flags are ignored; only address family, type and protocol reach
// socket().
SOCKET Socket(int af, int type, int protocol, WSAPROTOCOL_INFOW*, GROUP, DWORD, int* lpErrno) {
  return Register(Libc().socket(af, type, protocol), lpErrno);
}

SOCKET Accept(SOCKET s, sockaddr* addr, int* addrlen, LPCONDITIONPROC, DWORD_PTR flags, int* lpErrno) {
  // The length goes through a socklen_t and is written back only on success, so *addrlen is
  // untouched on failure; the Winsock flags reach accept4 unchanged.
  socklen_t len = addrlen ? static_cast<socklen_t>(*addrlen) : 0;
  int fd = Libc().accept4(Fd(s), addr, addrlen ? &len : nullptr, static_cast<int>(flags));
  if (fd >= 0 && addrlen) *addrlen = static_cast<int>(len);
  return Register(fd, lpErrno);
}

int Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF*, WSABUF*, QOS*, QOS*, int* lpErrno) {
  return Libc().connect(Fd(s), name, static_cast<socklen_t>(namelen)) == 0 ? 0 : Fail(lpErrno);
}

int Bind(SOCKET s, const sockaddr* name, int namelen, int* lpErrno) {
  return Libc().bind(Fd(s), name, static_cast<socklen_t>(namelen)) == 0 ? 0 : Fail(lpErrno);
}

int Listen(SOCKET s, int backlog, int* lpErrno) {
  return Libc().listen(Fd(s), backlog) == 0 ? 0 : Fail(lpErrno);
}

int CloseSocket(SOCKET s, int* lpErrno) { return Libc().close(Fd(s)) == 0 ? 0 : Fail(lpErrno); }

// The caller's buffers as an iovec array (no copies of the bytes).
struct IoVecs {
  // Up to eight buffers use the inline array, more use the vector; data points into this object
  // itself, so it must not be copied or moved while data is in use.
  IoVecs(WSABUF* b, DWORD n) {
    if (n <= 8) {
      for (DWORD i = 0; i < n; ++i) small[i] = {b[i].buf, b[i].len};
      data = small;
    } else {
      big.resize(n);
      for (DWORD i = 0; i < n; ++i) big[i] = {b[i].buf, b[i].len};
      data = big.data();
    }
    count = n;
  }
  iovec small[8];
  std::vector<iovec> big;
  iovec* data;
  DWORD count;
};

int SendMsg(SOCKET s, WSABUF* b, DWORD n, DWORD* sent, DWORD flags, const sockaddr* to, int tolen,
            WSAOVERLAPPED* ov, int* lpErrno) {
  // Overlapped sends are refused before any bytes are touched.
  if (ov != nullptr) return Unsupported(lpErrno);
  IoVecs v(b, n);
  msghdr m{};
  m.msg_iov = v.data;
  m.msg_iovlen = v.count;
  m.msg_name = const_cast<sockaddr*>(to);
  // Without an address the name length is zeroed whatever tolen says.
  m.msg_namelen = to ? static_cast<socklen_t>(tolen) : 0;
  ssize_t r = Libc().sendmsg(Fd(s), &m, static_cast<int>(flags));
  // Retried as writev only when the call needs nothing that writev lacks: no address and no flags.
  if (r < 0 && errno == ENOTSOCK && to == nullptr && flags == 0) {
    // The number was closed behind the hooks and now names a file or pipe.
    r = Libc().writev(Fd(s), v.data, static_cast<int>(v.count));
  }
  if (r < 0) return Fail(lpErrno);
  if (sent) *sent = static_cast<DWORD>(r);
  return 0;
}

int RecvMsg(SOCKET s, WSABUF* b, DWORD n, DWORD* got, DWORD* flags, sockaddr* from, int* fromlen,
            WSAOVERLAPPED* ov, int* lpErrno) {
  if (ov != nullptr) return Unsupported(lpErrno);
  IoVecs v(b, n);
  msghdr m{};
  m.msg_iov = v.data;
  m.msg_iovlen = v.count;
  m.msg_name = from;
  // The address buffer length is read only when both from and fromlen are given.
  m.msg_namelen = from && fromlen ? static_cast<socklen_t>(*fromlen) : 0;
  ssize_t r = Libc().recvmsg(Fd(s), &m, flags ? static_cast<int>(*flags) : 0);
  if (r < 0 && errno == ENOTSOCK && from == nullptr && (flags == nullptr || *flags == 0)) {
    r = Libc().readv(Fd(s), v.data, static_cast<int>(v.count));
    // readv has no message flags, so the caller gets zero flags back.
    m.msg_flags = 0;
  }
  if (r < 0) return Fail(lpErrno);
  if (got) *got = static_cast<DWORD>(r);
  // The caller's flags are both input and output: on success they are replaced by the flags
  // recvmsg returned.
  if (flags) *flags = static_cast<DWORD>(m.msg_flags);
  if (from && fromlen) *fromlen = static_cast<int>(m.msg_namelen);
  return 0;
}

int Send(SOCKET s, WSABUF* b, DWORD n, DWORD* sent, DWORD flags, WSAOVERLAPPED* ov,
         LPWSAOVERLAPPED_COMPLETION_ROUTINE, WSATHREADID*, int* lpErrno) {
  return SendMsg(s, b, n, sent, flags, nullptr, 0, ov, lpErrno);
}

int SendTo(SOCKET s, WSABUF* b, DWORD n, DWORD* sent, DWORD flags, const sockaddr* to, int tolen, WSAOVERLAPPED* ov,
           LPWSAOVERLAPPED_COMPLETION_ROUTINE, WSATHREADID*, int* lpErrno) {
  return SendMsg(s, b, n, sent, flags, to, tolen, ov, lpErrno);
}

int Recv(SOCKET s, WSABUF* b, DWORD n, DWORD* got, DWORD* flags, WSAOVERLAPPED* ov,
         LPWSAOVERLAPPED_COMPLETION_ROUTINE, WSATHREADID*, int* lpErrno) {
  return RecvMsg(s, b, n, got, flags, nullptr, nullptr, ov, lpErrno);
}

int RecvFrom(SOCKET s, WSABUF* b, DWORD n, DWORD* got, DWORD* flags, sockaddr* from, int* fromlen, WSAOVERLAPPED* ov,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE, WSATHREADID*, int* lpErrno) {
  return RecvMsg(s, b, n, got, flags, from, fromlen, ov, lpErrno);
}

int Ioctl(SOCKET s, DWORD code, void* in, DWORD inlen, void* out, DWORD outlen, DWORD* ret, WSAOVERLAPPED* ov,
          LPWSAOVERLAPPED_COMPLETION_ROUTINE, WSATHREADID*, int* lpErrno) {
  if (ov != nullptr) return Unsupported(lpErrno);
  // Only FIONBIO, taking a nonzero int as on, and FIONREAD are handled, each only with a buffer of
  // at least an int; anything else falls to the refusal at the end.
  if (code == static_cast<DWORD>(FIONBIO_WINSOCK) && in != nullptr && inlen >= sizeof(int)) {
    int on = *static_cast<int*>(in) != 0;
    return Libc().ioctl(Fd(s), FIONBIO, &on) == 0 ? 0 : Fail(lpErrno);
  }
  if (code == static_cast<DWORD>(FIONREAD_WINSOCK) && out != nullptr && outlen >= sizeof(int)) {
    int n = 0;
    if (Libc().ioctl(Fd(s), FIONREAD, &n) != 0) return Fail(lpErrno);
    // memcpy, because out need not be aligned for an int.
    std::memcpy(out, &n, sizeof n);
    if (ret) *ret = sizeof n;
    return 0;
  }
  return Unsupported(lpErrno);
}

int GetPeerName(SOCKET s, sockaddr* name, int* namelen, int* lpErrno) {
  // namelen is both the buffer size going in and the address length coming out, and is read
  // without a null check.
  socklen_t len = static_cast<socklen_t>(*namelen);
  if (Libc().getpeername(Fd(s), name, &len) != 0) return Fail(lpErrno);
  *namelen = static_cast<int>(len);
  return 0;
}

int GetSockName(SOCKET s, sockaddr* name, int* namelen, int* lpErrno) {
  socklen_t len = static_cast<socklen_t>(*namelen);
  if (Libc().getsockname(Fd(s), name, &len) != 0) return Fail(lpErrno);
  *namelen = static_cast<int>(len);
  return 0;
}

int GetSockOpt(SOCKET s, int level, int optname, char* optval, int* optlen, int* lpErrno) {
  socklen_t len = static_cast<socklen_t>(*optlen);
  if (Libc().getsockopt(Fd(s), level, optname, optval, &len) != 0) return Fail(lpErrno);
  *optlen = static_cast<int>(len);
  return 0;
}

int SetSockOpt(SOCKET s, int level, int optname, const char* optval, int optlen, int* lpErrno) {
  return Libc().setsockopt(Fd(s), level, optname, optval, static_cast<socklen_t>(optlen)) == 0 ? 0 : Fail(lpErrno);
}

int Shutdown(SOCKET s, int how, int* lpErrno) { return Libc().shutdown(Fd(s), how) == 0 ? 0 : Fail(lpErrno); }

int Select(int, WSAFD_SET* r, WSAFD_SET* w, WSAFD_SET* e, const timeval* timeout, int* lpErrno) {
  // Turns the three sets into one pollfd list; owners records for each entry the set it came from,
  // so that results go back to that set.
  std::vector<pollfd> fds;
  std::vector<WSAFD_SET*> owners;
  for (auto [set, ev] : {std::pair{r, short(POLLIN)}, std::pair{w, short(POLLOUT)}, std::pair{e, short(POLLPRI)}}) {
    // Entries beyond kFdSetSize are ignored even when fd_count says more.
    for (unsigned i = 0; set && i < set->fd_count && i < kFdSetSize; ++i) {
      fds.push_back({Fd(set->fd_array[i]), ev, 0});
      owners.push_back(set);
    }
  }
  // A null timeout waits forever; microseconds below a millisecond are dropped, so 1500 us becomes
  // 1 ms and 900 us a poll that returns at once.
  int ms = timeout ? static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000) : -1;
  int n;
  // An interrupted poll is restarted with the full timeout again.
  do {
    n = ::poll(fds.data(), fds.size(), ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(lpErrno);
  // Sets are emptied only after poll succeeds, so on failure the caller's sets stay as given.
  for (WSAFD_SET* set : {r, w, e}) {
    if (set) set->fd_count = 0;
  }
  int total = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    // POLLERR and POLLHUP count as ready for whichever set asked; a socket ready in two sets
    // counts twice in the total.
    if ((fds[i].revents & (fds[i].events | POLLERR | POLLHUP)) != 0) {
      owners[i]->fd_array[owners[i]->fd_count++] = static_cast<SOCKET>(fds[i].fd);
      ++total;
    }
  }
  return total;
}

}  // namespace

// Keeps a copy of the upcall table and the catalog id from info (0 without info), reports
// kWinsockVersion22 as both versions in data, and fills every entry of the table.
int BaseStartup(WSPDATA* data, WSAPROTOCOL_INFOW* info, const WSPUPCALLTABLE& upcalls, WSPPROC_TABLE* t) {
  gUp = upcalls;
  gCatalogId = info ? info->dwCatalogEntryId : 0;
  if (data) data->wVersion = data->wHighVersion = kWinsockVersion22;
  t->lpWSPAccept = Accept;
  t->lpWSPAddressToString = [](sockaddr*, DWORD, WSAPROTOCOL_INFOW*, WCHAR*, DWORD*, int* e) { return Unsupported(e); };
  t->lpWSPAsyncSelect = [](SOCKET, HWND, UINT, long, int* e) { return Unsupported(e); };
  t->lpWSPBind = Bind;
  // Cancelling a blocking call and cleanup both succeed without doing anything.
  t->lpWSPCancelBlockingCall = [](int*) { return 0; };
  t->lpWSPCleanup = [](int*) { return 0; };
  t->lpWSPCloseSocket = CloseSocket;
  t->lpWSPConnect = Connect;
  t->lpWSPDuplicateSocket = [](SOCKET, DWORD, WSAPROTOCOL_INFOW*, int* e) { return Unsupported(e); };
  t->lpWSPEnumNetworkEvents = [](SOCKET, WSAEVENT, WSANETWORKEVENTS*, int* e) { return Unsupported(e); };
  t->lpWSPEventSelect = [](SOCKET, WSAEVENT, long, int* e) { return Unsupported(e); };
  // Entries that return BOOL or SOCKET rather than int refuse with FALSE or INVALID_SOCKET but set
  // the same error code.
  t->lpWSPGetOverlappedResult = [](SOCKET, WSAOVERLAPPED*, DWORD*, BOOL, DWORD*, int* e) {
    *e = 10045;
    return FALSE;
  };
  t->lpWSPGetPeerName = GetPeerName;
  t->lpWSPGetSockName = GetSockName;
  t->lpWSPGetSockOpt = GetSockOpt;
  t->lpWSPGetQOSByName = [](SOCKET, WSABUF*, QOS*, int* e) {
    *e = 10045;
    return FALSE;
  };
  t->lpWSPIoctl = Ioctl;
  t->lpWSPJoinLeaf = [](SOCKET, const sockaddr*, int, WSABUF*, WSABUF*, QOS*, QOS*, DWORD, int* e) {
    *e = 10045;
    return INVALID_SOCKET;
  };
  t->lpWSPListen = Listen;
  t->lpWSPRecv = Recv;
  t->lpWSPRecvDisconnect = [](SOCKET, WSABUF*, int* e) { return Unsupported(e); };
  t->lpWSPRecvFrom = RecvFrom;
  t->lpWSPSelect = Select;
  t->lpWSPSend = Send;
  t->lpWSPSendDisconnect = [](SOCKET, WSABUF*, int* e) { return Unsupported(e); };
  t->lpWSPSendTo = SendTo;
  t->lpWSPSetSockOpt = SetSockOpt;
  t->lpWSPShutdown = Shutdown;
  t->lpWSPSocket = Socket;
  t->lpWSPStringToAddress = [](WCHAR*, int, WSAPROTOCOL_INFOW*, sockaddr*, int*, int* e) { return Unsupported(e); };
  return 0;
}

}  // namespace kvws2
