// libkvws2.so: the Winsock library for programs it is preloaded into. At the first
// IPv4 stream socket it reads the catalog, loads the provider of the first TCP/IPv4
// chain and starts it; from then on the program's socket calls on the provider's
// descriptors go through the provider's procedures. Every other descriptor, and any
// call made while the provider itself is working on this thread, goes straight to
// libc. A start that fails leaves the process on plain libc.
//
// Out of reach: statically linked and setuid programs (the loader ignores the
// preload), raw system calls and io_uring (they bypass libc), stdio over a socket and
// sendfile/splice (libc's own system calls), and sockets kept across exec (the new
// program starts with an empty table). A number closed behind the hooks is caught
// where it matters: connect checks the socket's inode, and the base provider reads
// and writes a descriptor that is no socket any more as the file it now is.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "BaseProvider.h"
#include "DescriptorTable.h"
#include "Kvlsp/include/WinsockSpi.h"
#include "LibcCalls.h"
#include "WinsockCatalog.h"
#include "platform/ProductSettings.h"

#define KVWS2_API extern "C" __attribute__((visibility("default")))

namespace kvws2 {
namespace {

enum State : int { kUnstarted, kActive, kPlain };

DescriptorTable gTable;
std::atomic<int> gState{kUnstarted};
std::mutex gStartLock;
WSPPROC_TABLE gProcs{};
WSAPROTOCOL_INFOW gChainInfo{};
// Descriptors sharing each registered socket, and registered sockets the program has
// closed while duplicates still use them.
std::mutex gShareLock;
std::unordered_map<int, int>* gUsers = nullptr;
std::unordered_set<int>* gHidden = nullptr;

bool& InProvider() {
  static thread_local bool inside __attribute__((tls_model("initial-exec"))) = false;
  return inside;
}

// Marks the thread as inside the provider: its own calls go straight to libc.
class ProviderScope {
 public:
  ProviderScope() : saved_(InProvider()) { InProvider() = true; }
  ~ProviderScope() { InProvider() = saved_; }

 private:
  bool saved_;
};

uint64_t InodeOf(int fd) {
  struct stat st{};
  return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

std::string OwnPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&InodeOf), &info) == 0 || info.dli_fname == nullptr) return {};
  char real[PATH_MAX];
  return realpath(info.dli_fname, real) ? std::string(real) : std::string(info.dli_fname);
}

void LogOnce(const char* what, int code) {
  static std::atomic<bool> logged{false};
  if (logged.exchange(true)) return;
  if (!kv::ProductSettings::Load().logEnabled) return;
  std::fprintf(stderr, "kvws2: %s (%d); sockets of this process use libc directly\n", what, code);
}

// --- upcalls ---

SOCKET UpModifyIFSHandle(DWORD, SOCKET proposed, int* lpErrno) {
  int fd = static_cast<int>(proposed);
  if (!gTable.Set(fd, fd, InodeOf(fd))) {
    *lpErrno = 10055;
    return INVALID_SOCKET;
  }
  std::lock_guard<std::mutex> l(gShareLock);
  (*gUsers)[fd] = 1;
  gHidden->erase(fd);
  return proposed;
}

int UpGetProviderPath(GUID* id, WCHAR* path, int* length, int* lpErrno) {
  return WSCGetProviderPath(id, path, length, lpErrno);
}

BOOL UpPostMessage(HWND window, UINT msg, WPARAM w, LPARAM l) {
  return window ? window->PostMessage(window, msg, w, l) : FALSE;
}

int UpFDIsSet(SOCKET s, WSAFD_SET* set) {
  for (unsigned i = 0; set && i < set->fd_count && i < kFdSetSize; ++i) {
    if (set->fd_array[i] == s) return 1;
  }
  return 0;
}

WSPUPCALLTABLE Upcalls() {
  WSPUPCALLTABLE t{};
  t.lpWPUCloseEvent = [](WSAEVENT, int* e) -> BOOL {
    *e = 10045;
    return FALSE;
  };
  t.lpWPUCloseSocketHandle = [](SOCKET, int*) { return 0; };
  t.lpWPUCreateEvent = [](int* e) -> WSAEVENT {
    *e = 10045;
    return 0;
  };
  t.lpWPUCreateSocketHandle = [](DWORD, DWORD_PTR, int* e) {
    *e = 10045;
    return INVALID_SOCKET;
  };
  t.lpWPUFDIsSet = UpFDIsSet;
  t.lpWPUGetProviderPath = UpGetProviderPath;
  t.lpWPUModifyIFSHandle = UpModifyIFSHandle;
  t.lpWPUPostMessage = UpPostMessage;
  t.lpWPUQueryBlockingCallback = [](DWORD, LPBLOCKINGCALLBACK* cb, DWORD_PTR* ctx, int*) {
    *cb = nullptr;
    *ctx = 0;
    return 0;
  };
  t.lpWPUQuerySocketHandleContext = [](SOCKET, DWORD_PTR*, int* e) {
    *e = 10045;
    return SOCKET_ERROR;
  };
  t.lpWPUQueueApc = [](WSATHREADID*, LPWSAUSERAPC, DWORD_PTR, int* e) {
    *e = 10045;
    return SOCKET_ERROR;
  };
  t.lpWPUResetEvent = [](WSAEVENT, int* e) -> BOOL {
    *e = 10045;
    return FALSE;
  };
  t.lpWPUSetEvent = [](WSAEVENT, int* e) -> BOOL {
    *e = 10045;
    return FALSE;
  };
  t.lpWPUOpenCurrentThread = [](WSATHREADID*, int* e) {
    *e = 10045;
    return SOCKET_ERROR;
  };
  t.lpWPUCloseThread = [](WSATHREADID*, int* e) {
    *e = 10045;
    return SOCKET_ERROR;
  };
  return t;
}

// --- start ---

void LockForFork() {
  gStartLock.lock();
  gShareLock.lock();
}
void UnlockAfterFork() {
  gShareLock.unlock();
  gStartLock.unlock();
}

bool Start() {
  ProviderScope scope;
  gUsers = new std::unordered_map<int, int>();
  gHidden = new std::unordered_set<int>();
  pthread_atfork(LockForFork, UnlockAfterFork, UnlockAfterFork);
  std::string own = OwnPath();
  kvcatalog::SetBaseProviderPath(own);
  DWORD size = 0;
  int err = 0;
  WSCEnumProtocols(nullptr, nullptr, &size, &err);
  std::vector<WSAPROTOCOL_INFOW> all(size / sizeof(WSAPROTOCOL_INFOW));
  int n = WSCEnumProtocols(nullptr, all.data(), &size, &err);
  if (n <= 0) {
    LogOnce("no Winsock catalog", err);
    return false;
  }
  const WSAPROTOCOL_INFOW* chosen = nullptr;
  for (int i = 0; i < n; ++i) {
    const auto& e = all[i];
    if (e.iAddressFamily == AF_INET && e.iSocketType == SOCK_STREAM && (e.iProtocol == IPPROTO_TCP || e.iProtocol == 0) &&
        e.ProtocolChain.ChainLen >= BASE_PROTOCOL) {
      chosen = &e;
      break;
    }
  }
  if (chosen == nullptr || chosen->ProtocolChain.ChainLen == BASE_PROTOCOL) return false;  // plain libc
  WCHAR wide[MAX_PATH];
  int length = MAX_PATH;
  if (WSCGetProviderPath(&chosen->ProviderId, wide, &length, &err) != 0) {
    LogOnce("provider path unknown", err);
    return false;
  }
  std::string path = kvcatalog::Narrow(wide, MAX_PATH);
  if (path.empty() || path[0] != '/') {
    LogOnce("provider path not absolute", 10107);
    return false;
  }
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto startup = lib ? reinterpret_cast<LPWSPSTARTUP>(dlsym(lib, "WSPStartup")) : nullptr;
  if (startup == nullptr) {
    LogOnce("provider cannot be loaded", 10106);
    return false;
  }
  gChainInfo = *chosen;
  WSPDATA data{};
  int rc = startup(kWinsockVersion22, &data, &gChainInfo, Upcalls(), &gProcs);
  if (rc != 0 || gProcs.lpWSPSocket == nullptr) {
    LogOnce("provider failed to start", rc);
    return false;
  }
  return true;
}

bool Started() {
  int s = gState.load(std::memory_order_acquire);
  if (s != kUnstarted) return s == kActive;
  std::lock_guard<std::mutex> l(gStartLock);
  s = gState.load(std::memory_order_relaxed);
  if (s == kUnstarted) {
    s = Start() ? kActive : kPlain;
    gState.store(s, std::memory_order_release);
  }
  return s == kActive;
}

// The registered socket behind a descriptor the program uses, or -1.
inline int Handle(int fd) {
  if (InProvider()) return -1;
  return gTable.Handle(fd);
}

int Failed(int code) {
  SavedError& e = LastBaseError();
  errno = (e.code == code && e.err != 0) ? e.err : ErrnoFromWinsock(code);
  return -1;
}

constexpr size_t kMaxBuffers = 64;

struct Buffers {
  Buffers(const iovec* iov, int count) {
    n = count < 0 ? 0 : static_cast<DWORD>(count);
    WSABUF* b = n <= kMaxBuffers ? small : (big.resize(n), big.data());
    for (DWORD i = 0; i < n; ++i) {
      b[i].buf = static_cast<char*>(iov[i].iov_base);
      b[i].len = static_cast<uint32_t>(std::min<size_t>(iov[i].iov_len, UINT32_MAX));
    }
    data = b;
  }
  Buffers(const void* buf, size_t len) {
    small[0].buf = static_cast<char*>(const_cast<void*>(buf));
    small[0].len = static_cast<uint32_t>(std::min<size_t>(len, UINT32_MAX));
    data = small;
    n = 1;
  }
  WSABUF small[kMaxBuffers];
  std::vector<WSABUF> big;
  WSABUF* data;
  DWORD n;
};

ssize_t SendThrough(int h, Buffers& b, int flags, const sockaddr* to, socklen_t tolen) {
  ProviderScope scope;
  int err = 0;
  DWORD sent = 0;
  int rc = to ? gProcs.lpWSPSendTo(h, b.data, b.n, &sent, static_cast<DWORD>(flags), to, static_cast<int>(tolen),
                                   nullptr, nullptr, nullptr, &err)
              : gProcs.lpWSPSend(h, b.data, b.n, &sent, static_cast<DWORD>(flags), nullptr, nullptr, nullptr, &err);
  return rc == SOCKET_ERROR ? Failed(err) : static_cast<ssize_t>(sent);
}

ssize_t RecvThrough(int h, Buffers& b, int* flags, sockaddr* from, socklen_t* fromlen) {
  ProviderScope scope;
  int err = 0;
  DWORD got = 0;
  DWORD f = flags ? static_cast<DWORD>(*flags) : 0;
  int len = fromlen ? static_cast<int>(*fromlen) : 0;
  int rc = from ? gProcs.lpWSPRecvFrom(h, b.data, b.n, &got, &f, from, &len, nullptr, nullptr, nullptr, &err)
                : gProcs.lpWSPRecv(h, b.data, b.n, &got, &f, nullptr, nullptr, nullptr, &err);
  if (rc == SOCKET_ERROR) return Failed(err);
  if (flags) *flags = static_cast<int>(f);
  if (from && fromlen) *fromlen = static_cast<socklen_t>(len);
  return static_cast<ssize_t>(got);
}

// The program closes one descriptor of a registered socket.
int CloseDescriptor(int fd, int h) {
  int users;
  bool hiddenBefore;
  {
    std::lock_guard<std::mutex> l(gShareLock);
    users = --(*gUsers)[h];
    hiddenBefore = gHidden->count(h) != 0;
    gTable.Clear(fd);
    if (users > 0 && fd == h) {
      // Duplicates still use it: the provider's descriptor stays open, hidden.
      gHidden->insert(h);
      Libc().fcntl(h, F_SETFD, FD_CLOEXEC);
      return 0;
    }
    if (users <= 0) {
      gUsers->erase(h);
      gHidden->erase(h);
    }
  }
  if (fd != h) {
    int rc = Libc().close(fd);
    if (users > 0 || !hiddenBefore) return rc;
  }
  // The last descriptor: the stacked close of the provider's socket.
  ProviderScope scope;
  int err = 0;
  if (gProcs.lpWSPCloseSocket(h, &err) == SOCKET_ERROR) {
    if (fd == h) {
      // Still open: the program may try again.
      std::lock_guard<std::mutex> l(gShareLock);
      (*gUsers)[h] = 1;
      gTable.Set(fd, h, InodeOf(h));
    }
    return Failed(err);
  }
  return 0;
}

// A new descriptor `to` that the program made from `from` (dup, dup2, fcntl).
void Duplicated(int from, int to) {
  int h = gTable.Handle(from);
  if (h < 0 || to < 0) return;
  std::lock_guard<std::mutex> l(gShareLock);
  if (gTable.Set(to, h, gTable.Inode(from))) ++(*gUsers)[h];
}

}  // namespace
}  // namespace kvws2

using namespace kvws2;

// --- exports: the base provider, the catalog, the overlapped completion ---

KVWS2_API int WSPStartup(WORD, WSPDATA* data, WSAPROTOCOL_INFOW* info, WSPUPCALLTABLE upcalls, WSPPROC_TABLE* table) {
  if (table == nullptr) return 10014;
  return BaseStartup(data, info, upcalls, table);
}

KVWS2_API int WPUCompleteOverlappedRequest(SOCKET, WSAOVERLAPPED* ov, DWORD error, DWORD bytes, int* lpErrno) {
  if (ov == nullptr) {
    *lpErrno = 10014;
    return SOCKET_ERROR;
  }
  ov->Offset = error;
  __atomic_store_n(&ov->InternalHigh, bytes, __ATOMIC_RELEASE);
  __atomic_store_n(&ov->Internal, 0, __ATOMIC_RELEASE);
  if (ov->hEvent > 0) {
    uint64_t one = 1;
    (void)Libc().write(static_cast<int>(ov->hEvent), &one, sizeof one);
  }
  return 0;
}

// --- hooks ---

KVWS2_API int socket(int domain, int type, int protocol) {
  if (domain != AF_INET || (type & 0xF) != SOCK_STREAM || InProvider() || !Started()) {
    return Libc().socket(domain, type, protocol);
  }
  ProviderScope scope;
  int err = 0;
  WSAPROTOCOL_INFOW info = gChainInfo;
  SOCKET s = gProcs.lpWSPSocket(domain, type, protocol, &info, 0, 0, &err);
  if (s == INVALID_SOCKET) return Failed(err);
  return static_cast<int>(s);
}

KVWS2_API int connect(int fd, const sockaddr* addr, socklen_t len) {
  int h = Handle(fd);
  if (h >= 0 && InodeOf(fd) != gTable.Inode(fd)) {
    // The number was reused behind the hooks: not the provider's socket any more.
    gTable.Clear(fd);
    h = -1;
  }
  if (h < 0) return Libc().connect(fd, addr, len);
  ProviderScope scope;
  int err = 0;
  if (gProcs.lpWSPConnect(h, addr, static_cast<int>(len), nullptr, nullptr, nullptr, nullptr, &err) == SOCKET_ERROR) {
    return Failed(err);
  }
  return 0;
}

namespace {
int AcceptThrough(int h, sockaddr* addr, socklen_t* len, int flags) {
  ProviderScope scope;
  int err = 0;
  int l = len ? static_cast<int>(*len) : 0;
  SOCKET s = gProcs.lpWSPAccept(h, addr, len ? &l : nullptr, nullptr, static_cast<DWORD_PTR>(flags), &err);
  if (s == INVALID_SOCKET) return Failed(err);
  if (len) *len = static_cast<socklen_t>(l);
  return static_cast<int>(s);
}
}  // namespace

KVWS2_API int accept(int fd, sockaddr* addr, socklen_t* len) {
  int h = Handle(fd);
  return h < 0 ? Libc().accept(fd, addr, len) : AcceptThrough(h, addr, len, 0);
}

KVWS2_API int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  int h = Handle(fd);
  return h < 0 ? Libc().accept4(fd, addr, len, flags) : AcceptThrough(h, addr, len, flags);
}

KVWS2_API int listen(int fd, int backlog) {
  int h = Handle(fd);
  if (h < 0) return Libc().listen(fd, backlog);
  ProviderScope scope;
  int err = 0;
  return gProcs.lpWSPListen(h, backlog, &err) == SOCKET_ERROR ? Failed(err) : 0;
}

KVWS2_API ssize_t send(int fd, const void* buf, size_t len, int flags) {
  int h = Handle(fd);
  if (h < 0) return Libc().send(fd, buf, len, flags);
  Buffers b(buf, len);
  return SendThrough(h, b, flags, nullptr, 0);
}

KVWS2_API ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen) {
  int h = Handle(fd);
  if (h < 0) return Libc().sendto(fd, buf, len, flags, to, tolen);
  if ((flags & MSG_FASTOPEN) != 0 && to != nullptr) {
    // Connect through the provider, then send.
    if (::connect(fd, to, tolen) != 0 && errno != EISCONN) return -1;
    flags &= ~MSG_FASTOPEN;
    to = nullptr;
  }
  Buffers b(buf, len);
  return SendThrough(h, b, flags, to, tolen);
}

KVWS2_API ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  int h = Handle(fd);
  if (h < 0 || msg == nullptr || msg->msg_controllen > 0) return Libc().sendmsg(fd, msg, flags);
  Buffers b(msg->msg_iov, static_cast<int>(msg->msg_iovlen));
  return SendThrough(h, b, flags, static_cast<const sockaddr*>(msg->msg_name), msg->msg_namelen);
}

KVWS2_API ssize_t write(int fd, const void* buf, size_t len) {
  int h = Handle(fd);
  if (h < 0) return Libc().write(fd, buf, len);
  Buffers b(buf, len);
  return SendThrough(h, b, 0, nullptr, 0);
}

KVWS2_API ssize_t writev(int fd, const iovec* iov, int count) {
  int h = Handle(fd);
  if (h < 0) return Libc().writev(fd, iov, count);
  Buffers b(iov, count);
  return SendThrough(h, b, 0, nullptr, 0);
}

KVWS2_API ssize_t recv(int fd, void* buf, size_t len, int flags) {
  int h = Handle(fd);
  if (h < 0) return Libc().recv(fd, buf, len, flags);
  Buffers b(buf, len);
  return RecvThrough(h, b, &flags, nullptr, nullptr);
}

KVWS2_API ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromlen) {
  int h = Handle(fd);
  if (h < 0) return Libc().recvfrom(fd, buf, len, flags, from, fromlen);
  Buffers b(buf, len);
  return RecvThrough(h, b, &flags, from, fromlen);
}

KVWS2_API ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  int h = Handle(fd);
  if (h < 0 || msg == nullptr || msg->msg_controllen > 0) return Libc().recvmsg(fd, msg, flags);
  Buffers b(msg->msg_iov, static_cast<int>(msg->msg_iovlen));
  ssize_t n = RecvThrough(h, b, &flags, static_cast<sockaddr*>(msg->msg_name),
                          msg->msg_name ? &msg->msg_namelen : nullptr);
  if (n >= 0) msg->msg_flags = flags & (MSG_TRUNC | MSG_CTRUNC | MSG_EOR | MSG_OOB);
  return n;
}

KVWS2_API ssize_t read(int fd, void* buf, size_t len) {
  int h = Handle(fd);
  if (h < 0) return Libc().read(fd, buf, len);
  Buffers b(buf, len);
  int flags = 0;
  return RecvThrough(h, b, &flags, nullptr, nullptr);
}

KVWS2_API ssize_t readv(int fd, const iovec* iov, int count) {
  int h = Handle(fd);
  if (h < 0) return Libc().readv(fd, iov, count);
  Buffers b(iov, count);
  int flags = 0;
  return RecvThrough(h, b, &flags, nullptr, nullptr);
}

KVWS2_API ssize_t __read_chk(int fd, void* buf, size_t len, size_t buflen) {
  if (len > buflen) abort();
  return read(fd, buf, len);
}

KVWS2_API ssize_t __recv_chk(int fd, void* buf, size_t len, size_t buflen, int flags) {
  if (len > buflen) abort();
  return recv(fd, buf, len, flags);
}

KVWS2_API ssize_t __recvfrom_chk(int fd, void* buf, size_t len, size_t buflen, int flags, sockaddr* from,
                                 socklen_t* fromlen) {
  if (len > buflen) abort();
  return recvfrom(fd, buf, len, flags, from, fromlen);
}

KVWS2_API int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  int h = Handle(fd);
  if (h < 0 || (request != FIONBIO && request != FIONREAD)) return Libc().ioctl(fd, request, arg);
  ProviderScope scope;
  int err = 0;
  DWORD ret = 0;
  int rc;
  if (request == FIONBIO) {
    int on = arg ? *static_cast<int*>(arg) : 0;
    rc = gProcs.lpWSPIoctl(h, static_cast<DWORD>(FIONBIO_WINSOCK), &on, sizeof on, nullptr, 0, &ret, nullptr,
                           nullptr, nullptr, &err);
  } else {
    rc = gProcs.lpWSPIoctl(h, static_cast<DWORD>(FIONREAD_WINSOCK), nullptr, 0, arg, sizeof(int), &ret, nullptr,
                           nullptr, nullptr, &err);
  }
  return rc == SOCKET_ERROR ? Failed(err) : 0;
}

KVWS2_API int close(int fd) {
  int h = Handle(fd);
  if (h < 0) return Libc().close(fd);
  return CloseDescriptor(fd, h);
}

KVWS2_API int fclose(FILE* f) {
  int fd = f ? fileno(f) : -1;
  int h = Handle(fd);
  int rc = Libc().fclose(f);
  if (h >= 0) {
    // Closed behind the provider (stdio closes with its own system call): forget it.
    std::lock_guard<std::mutex> l(gShareLock);
    gTable.Clear(fd);
    if (--(*gUsers)[h] <= 0) gUsers->erase(h);
  }
  return rc;
}

// Descriptors closed in bulk (usually before an exec): they are forgotten, and the
// provider's sockets among them are closed by the kernel, not the provider.
static void ForgetRange(unsigned first, unsigned last) {
  std::lock_guard<std::mutex> l(gShareLock);
  int end = gTable.End();
  for (long fd = first; fd < end && fd <= static_cast<long>(last); ++fd) {
    int h = gTable.Handle(static_cast<int>(fd));
    if (h < 0) continue;
    gTable.Clear(static_cast<int>(fd));
    if (gUsers && --(*gUsers)[h] <= 0) gUsers->erase(h);
  }
}

KVWS2_API int close_range(unsigned first, unsigned last, int flags) {
  auto real = Libc().close_range;
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  int rc = real(first, last, flags);
  if (rc == 0 && (flags & 4 /* CLOSE_RANGE_CLOEXEC */) == 0) ForgetRange(first, last);
  return rc;
}

KVWS2_API void closefrom(int lowfd) {
  if (Libc().closefrom != nullptr) Libc().closefrom(lowfd);
  if (lowfd >= 0) ForgetRange(static_cast<unsigned>(lowfd), ~0u);
}

KVWS2_API int sendmmsg(int fd, mmsghdr* msgs, unsigned count, int flags) {
  if (Handle(fd) < 0) {
    auto real = Libc().sendmmsg;
    return real ? real(fd, msgs, count, flags) : (errno = ENOSYS, -1);
  }
  unsigned done = 0;
  for (; done < count; ++done) {
    ssize_t n = sendmsg(fd, &msgs[done].msg_hdr, flags);
    if (n < 0) return done > 0 ? static_cast<int>(done) : -1;
    msgs[done].msg_len = static_cast<unsigned>(n);
  }
  return static_cast<int>(done);
}

KVWS2_API int recvmmsg(int fd, mmsghdr* msgs, unsigned count, int flags, timespec* timeout) {
  if (Handle(fd) < 0) {
    auto real = Libc().recvmmsg;
    return real ? real(fd, msgs, count, flags, timeout) : (errno = ENOSYS, -1);
  }
  unsigned done = 0;
  for (; done < count; ++done) {
    ssize_t n = recvmsg(fd, &msgs[done].msg_hdr, done == 0 ? flags : flags | MSG_DONTWAIT);
    if (n < 0) return done > 0 ? static_cast<int>(done) : -1;
    msgs[done].msg_len = static_cast<unsigned>(n);
    if (n == 0) {
      ++done;
      break;
    }
  }
  return static_cast<int>(done);
}

KVWS2_API int dup(int fd) {
  int r = Libc().dup(fd);
  if (r >= 0 && !InProvider()) Duplicated(fd, r);
  return r;
}

KVWS2_API int dup2(int from, int to) {
  if (from != to && Handle(to) >= 0) close(to);
  int r = Libc().dup2(from, to);
  if (r >= 0 && from != to && !InProvider()) Duplicated(from, r);
  return r;
}

KVWS2_API int dup3(int from, int to, int flags) {
  if (from != to && Handle(to) >= 0) close(to);
  int r = Libc().dup3(from, to, flags);
  if (r >= 0 && !InProvider()) Duplicated(from, r);
  return r;
}

KVWS2_API int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  int r = Libc().fcntl(fd, cmd, arg);
  if (r >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && !InProvider()) Duplicated(fd, r);
  return r;
}

KVWS2_API int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fcntl(fd, cmd, arg);
}
