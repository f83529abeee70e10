// libkvws2.so: the Winsock library for programs it is preloaded into. It runs on libc
// alone (Kvws2Core.h): at the first TCP or UDP socket over IPv4 or IPv6 it loads its
// start library, libkvws2core.so, which reads the catalog and loads and starts the
// provider of the chain; a program that makes no such socket loads nothing else. The
// program's calls on the provider's descriptors go through the provider's procedures;
// every other descriptor, and any call made while the provider itself is working on
// this thread, goes straight to libc. The program's name lookups pass through too, and
// the names it looked up are kept by address (NameLookups.h).
//
// A socket is decided when it connects, listens or accepts (a datagram socket: when it
// is made); the provider is then asked whether any of its layers still acts on it, and a
// socket that none holds leaves it: its later calls go straight to libc.
//
// Out of reach: statically linked and setuid programs (the loader ignores the
// preload), raw system calls and io_uring (they bypass libc), stdio over a socket and
// sendfile/splice (libc's own system calls), and sockets kept across exec (the new
// program starts with an empty table). A number closed behind the hooks is caught
// where it matters: connect checks the socket's inode, and the base provider reads
// and writes a descriptor that is no socket any more as the file it now is.
//
// Built without the C++ runtime (no exceptions, no library types that need it): what
// would need it lives in libkvws2core.so.
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "BaseProvider.h"
#include "DescriptorTable.h"
#include "Kvlsp/include/WinsockSpi.h"
#include "Kvws2Core.h"
#include "LibcCalls.h"

#define KVWS2_API extern "C" __attribute__((visibility("default")))

namespace kvws2 {
namespace {

enum State : int { kUnstarted, kActive, kPlain };

Protocol gProtocols[kProtocolCount] = {{AF_INET, SOCK_STREAM, IPPROTO_TCP, "TCP/IPv4"},
                                       {AF_INET, SOCK_DGRAM, IPPROTO_UDP, "UDP/IPv4"},
                                       {AF_INET6, SOCK_STREAM, IPPROTO_TCP, "TCP/IPv6"},
                                       {AF_INET6, SOCK_DGRAM, IPPROTO_UDP, "UDP/IPv6"}};

// A plain mutex (std::mutex would need the C++ runtime for its errors).
class Lock {
 public:
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
};

class Guard {
 public:
  explicit Guard(Lock& l) : l_(l) { l_.lock(); }
  ~Guard() { l_.unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  Lock& l_;
};

DescriptorTable gTable;
std::atomic<int> gState{kUnstarted};
// Guards loading the start library and the start itself.
Lock gStartLock;
WSPPROC_TABLE gProcs{};
// Every active chain ends in this library's own base provider: a socket that leaves
// the provider is served by libc exactly as the base provider would.
bool gMayLeave = false;
// Guards the table's counts of the descriptors sharing each registered socket and its
// hidden marks (registered sockets the program has closed while duplicates still use
// them).
Lock gShareLock;
// The start library once it is loaded (under gStartLock; read after gCoreLoaded).
CoreSide gCore{};
std::atomic<bool> gCoreLoaded{false};
bool gCoreTried = false;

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

// --- the provider's upcall that registers its sockets ---

SOCKET RegisterSocket(DWORD, SOCKET proposed, int* lpErrno) {
  int fd = static_cast<int>(proposed);
  Guard l(gShareLock);
  if (!gTable.Set(fd, fd, 0)) {
    *lpErrno = 10055;
    return INVALID_SOCKET;
  }
  gTable.SetUsers(fd, 1);
  gTable.SetHidden(fd, false);
  return proposed;
}

SavedError* LastBaseErrorRecord() { return &LastBaseError(); }

// --- the start library ---

PreloadSide gPreloadSide = {nullptr, LastBaseErrorRecord, RegisterSocket, gProtocols, &gProcs};

void LockForFork() {
  gStartLock.lock();
  gShareLock.lock();
}
void UnlockAfterFork() {
  gShareLock.unlock();
  gStartLock.unlock();
}

// Set while a thread loads the start library or starts the preload (holding
// gStartLock).
std::atomic<bool> gStarting{false};

// In a child forked while another thread of its parent was starting the preload: that
// thread's locks and its half-made provider stayed behind, so the child goes on
// without the provider, on fresh locks.
void ForkedDuringStart() {
  if (!gStarting.load(std::memory_order_relaxed)) return;
  new (&gStartLock) Lock();
  new (&gShareLock) Lock();
  if (gCoreLoaded.load(std::memory_order_relaxed)) gCore.forkedDuringStart();
  gStarting.store(false, std::memory_order_relaxed);
  gState.store(kPlain, std::memory_order_release);
}
__attribute__((constructor)) void WatchForksDuringStart() { pthread_atfork(nullptr, nullptr, ForkedDuringStart); }

// Whether the program has the product's platform library already (the product's own
// programs): its state is one per process, so they get the start library that shares it.
// (Among the loaded objects: a dlopen with RTLD_NOLOAD would look for the file first.)
bool HasPlatformLibrary() {
  return dl_iterate_phdr(
             [](dl_phdr_info* info, size_t, void*) {
               const char* name = info->dlpi_name;
               if (name == nullptr) return 0;
               const char* slash = strrchr(name, '/');
               return strcmp(slash != nullptr ? slash + 1 : name, kv::kPlatformLibraryFile) == 0 ? 1 : 0;
             },
             nullptr) != 0;
}

// Loads libkvws2core.so from this library's own folder (under gStartLock); null when it
// cannot be used, and the program then runs on plain libc.
const CoreSide* LoadCoreLocked() {
  if (gCoreTried) return gCoreLoaded.load(std::memory_order_relaxed) ? &gCore : nullptr;
  gCoreTried = true;
  Dl_info info{};
  char own[PATH_MAX];
  if (dladdr(reinterpret_cast<void*>(&InodeOf), &info) == 0 || info.dli_fname == nullptr ||
      realpath(info.dli_fname, own) == nullptr) {
    return nullptr;
  }
  char* slash = strrchr(own, '/');
  if (slash == nullptr) return nullptr;
  const int folder = static_cast<int>(slash - own);
  gPreloadSide.libc = &Libc();
  ProviderScope scope;
  // Bound lazily: of the C++ runtime's and the platform's functions a program's start
  // calls few, and each one bound now would be looked up through every library the
  // program has loaded.
  void* lib = nullptr;
  char path[PATH_MAX];
  if (!HasPlatformLibrary() &&
      snprintf(path, sizeof path, "%.*s/%s", folder, own, kv::kSelfContainedStartLibraryFile) < PATH_MAX) {
    lib = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  }
  if (lib == nullptr) {
    if (snprintf(path, sizeof path, "%.*s/%s", folder, own, kv::kSharedStartLibraryFile) >= PATH_MAX) return nullptr;
    lib = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  }
  auto open = lib ? reinterpret_cast<CoreOpen>(dlsym(lib, kCoreEntry)) : nullptr;
  if (open == nullptr || !open(kCoreInterfaceVersion, &gPreloadSide, &gCore)) return nullptr;
  gCoreLoaded.store(true, std::memory_order_release);
  return &gCore;
}

// The start library, loaded on first use.
const CoreSide* Core() {
  if (gCoreLoaded.load(std::memory_order_acquire)) return &gCore;
  Guard l(gStartLock);
  gStarting.store(true, std::memory_order_relaxed);
  const CoreSide* core = LoadCoreLocked();
  gStarting.store(false, std::memory_order_relaxed);
  return core;
}

// The start. This library's fork handler is made after all those the start made (the
// registry's at its first use, the provider's in WSPStartup, the start library's):
// handlers made later run first at a fork, so a fork takes this library's locks before
// theirs, in the order a socket call takes them. Made first, a fork during the start held
// their locks while it waited for the start, and the start waited for them.
bool Start() {
  const CoreSide* core = LoadCoreLocked();
  bool active = false;
  if (core != nullptr) {
    ProviderScope scope;
    active = core->start(&gMayLeave);
  }
  pthread_atfork(LockForFork, UnlockAfterFork, UnlockAfterFork);
  return active;
}

bool Started() {
  int s = gState.load(std::memory_order_acquire);
  if (s != kUnstarted) return s == kActive;
  Guard l(gStartLock);
  s = gState.load(std::memory_order_relaxed);
  if (s == kUnstarted) {
    gStarting.store(true, std::memory_order_relaxed);
    s = Start() ? kActive : kPlain;
    gState.store(s, std::memory_order_release);
    gStarting.store(false, std::memory_order_relaxed);
  }
  return s == kActive;
}

// The last descriptor of registered socket `h` is gone (under gShareLock).
void Forget(int h) {
  gTable.SetUsers(h, 0);
  gTable.SetHidden(h, false);
}

// One descriptor of registered socket `h` less (under gShareLock).
void Unshare(int h) {
  const int users = gTable.Users(h) - 1;
  if (users <= 0) {
    Forget(h);
  } else {
    gTable.SetUsers(h, users);
  }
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
    WSABUF* b = small;
    if (n > kMaxBuffers) {
      b = big = static_cast<WSABUF*>(::malloc(n * sizeof(WSABUF)));
      if (b == nullptr) n = 0;
    }
    for (DWORD i = 0; i < n; ++i) {
      b[i].buf = static_cast<char*>(iov[i].iov_base);
      b[i].len = static_cast<uint32_t>(std::min<size_t>(iov[i].iov_len, UINT32_MAX));
    }
    data = b;  // null when the list could not be made
  }
  Buffers(const void* buf, size_t len) {
    small[0].buf = static_cast<char*>(const_cast<void*>(buf));
    small[0].len = static_cast<uint32_t>(std::min<size_t>(len, UINT32_MAX));
    data = small;
    n = 1;
  }
  ~Buffers() { ::free(big); }
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;
  // False when the program's buffers could not be listed (no memory).
  bool ok() const { return data != nullptr; }

  WSABUF small[kMaxBuffers];
  WSABUF* big = nullptr;
  WSABUF* data;
  DWORD n;
};

ssize_t SendThrough(int h, Buffers& b, int flags, const sockaddr* to, socklen_t tolen) {
  if (!b.ok()) {
    errno = ENOMEM;
    return -1;
  }
  ProviderScope scope;
  int err = 0;
  DWORD sent = 0;
  int rc = to ? gProcs.lpWSPSendTo(h, b.data, b.n, &sent, static_cast<DWORD>(flags), to, static_cast<int>(tolen),
                                   nullptr, nullptr, nullptr, &err)
              : gProcs.lpWSPSend(h, b.data, b.n, &sent, static_cast<DWORD>(flags), nullptr, nullptr, nullptr, &err);
  return rc == SOCKET_ERROR ? Failed(err) : static_cast<ssize_t>(sent);
}

ssize_t RecvThrough(int h, Buffers& b, int* flags, sockaddr* from, socklen_t* fromlen) {
  if (!b.ok()) {
    errno = ENOMEM;
    return -1;
  }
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
    Guard l(gShareLock);
    users = gTable.Users(h) - 1;
    gTable.SetUsers(h, users);
    hiddenBefore = gTable.Hidden(h);
    gTable.Clear(fd);
    if (users > 0 && fd == h) {
      // Duplicates still use it: the provider's descriptor stays open, hidden.
      gTable.SetHidden(h, true);
      Libc().fcntl(h, F_SETFD, FD_CLOEXEC);
      return 0;
    }
    if (users <= 0) Forget(h);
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
      Guard l(gShareLock);
      gTable.SetUsers(h, 1);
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
  Guard l(gShareLock);
  if (gTable.Set(to, h, gTable.Inode(from))) gTable.SetUsers(h, gTable.Users(h) + 1);
}

// Descriptors closed behind the hooks, or in bulk (usually before an exec): they are
// forgotten, and the provider's sockets among them are closed by the kernel, not the
// provider.
void ForgetRange(unsigned first, unsigned last) {
  Guard l(gShareLock);
  int end = gTable.End();
  for (long fd = first; fd < end && fd <= static_cast<long>(last); ++fd) {
    int h = gTable.Handle(static_cast<int>(fd));
    if (h < 0) continue;
    gTable.Clear(static_cast<int>(fd));
    Unshare(h);
  }
}

// A socket the system made outside the provider: a number that the table still holds
// was closed behind the hooks and is forgotten.
int PlainSocket(int fd) {
  if (fd >= 0 && gTable.Handle(fd) >= 0) ForgetRange(static_cast<unsigned>(fd), static_cast<unsigned>(fd));
  return fd;
}

// The protocol that serves socket(family, type, protocol), or null (not one of the
// four, or the provider does not serve it).
Protocol* Served(int family, int type, int protocol) {
  if (family != AF_INET && family != AF_INET6) return nullptr;
  const int base = type & 0xF;
  for (Protocol& p : gProtocols) {
    if (p.family == family && p.type == base && (protocol == 0 || protocol == p.protocol)) {
      return p.active.load(std::memory_order_acquire) ? &p : nullptr;
    }
  }
  return nullptr;
}

// Start-up failures of the chain that leave the protocol on libc rather than failing
// the program's socket.
bool IsChainFailure(int code) {
  return code == 10091 || code == 10092 || (code >= 10104 && code <= 10107);
}

// Asks the provider whether the freshly decided socket may leave it; when it does, its
// descriptors are forgotten and the program's later calls go straight to libc. True
// when it left.
bool TryLeave(int h) {
  if (!gMayLeave) return false;
  {
    Guard l(gShareLock);
    if (gTable.Users(h) != 1 || gTable.Handle(h) != h) return false;
  }
  const int saved = errno;
  DWORD left = 0;
  DWORD ret = 0;
  int err = 0;
  {
    ProviderScope scope;
    if (gProcs.lpWSPIoctl(h, SIO_KV_LEAVE_PROVIDER, nullptr, 0, &left, sizeof left, &ret, nullptr, nullptr, nullptr,
                          &err) != 0) {
      left = 0;
    }
  }
  if (left != 0) {
    Guard l(gShareLock);
    if (gTable.Users(h) > 1) {
      // Another thread duplicated it meanwhile: every descriptor of it goes.
      const int end = gTable.End();
      for (int fd = 0; fd < end; ++fd) {
        if (gTable.Handle(fd) == h) gTable.Clear(fd);
      }
    } else {
      gTable.Clear(h);
    }
    Forget(h);
  }
  errno = saved;
  return left != 0;
}

}  // namespace

SavedError& LastBaseError() {
  static thread_local SavedError e __attribute__((tls_model("initial-exec"))) = {0, 0};
  return e;
}

int ErrnoFromWinsock(int code) {
  switch (code) {
    case 10004: return EINTR;
    case 10009: return EBADF;
    case 10013: return EACCES;
    case 10014: return EFAULT;
    case 10022: return EINVAL;
    case 10024: return EMFILE;
    case 10035: return EAGAIN;
    case 10036: return EINPROGRESS;
    case 10037: return EALREADY;
    case 10038: return ENOTSOCK;
    case 10039: return EDESTADDRREQ;
    case 10040: return EMSGSIZE;
    case 10042: return ENOPROTOOPT;
    case 10043: return EPROTONOSUPPORT;
    case 10045: return EOPNOTSUPP;
    case 10047: return EAFNOSUPPORT;
    case 10048: return EADDRINUSE;
    case 10049: return EADDRNOTAVAIL;
    case 10050: return ENETDOWN;
    case 10051: return ENETUNREACH;
    case 10052: return ENETRESET;
    case 10053: return ECONNABORTED;
    case 10054: return ECONNRESET;
    case 10055: return ENOBUFS;
    case 10056: return EISCONN;
    case 10057: return ENOTCONN;
    case 10058: return ESHUTDOWN;
    case 10060: return ETIMEDOUT;
    case 10061: return ECONNREFUSED;
    case 10064: return EHOSTDOWN;
    case 10065: return EHOSTUNREACH;
    default: return EIO;
  }
}

}  // namespace kvws2

using namespace kvws2;

// --- exports: the base provider, the catalog, the overlapped completion ---

KVWS2_API int WSPStartup(WORD, WSPDATA* data, WSAPROTOCOL_INFOW* info, WSPUPCALLTABLE upcalls, WSPPROC_TABLE* table) {
  if (table == nullptr) return 10014;
  const CoreSide* core = Core();
  if (core == nullptr) {
    if (data) data->wVersion = data->wHighVersion = kWinsockVersion22;
    return 10106;
  }
  return core->baseStartup(data, info, &upcalls, table);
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

// The catalog functions are the start library's; without it the catalog cannot be read
// or written (10107).
KVWS2_API int WSCEnumProtocols(int* lpiProtocols, WSAPROTOCOL_INFOW* lpProtocolBuffer, DWORD* lpdwBufferLength,
                               int* lpErrno) {
  const CoreSide* core = Core();
  if (core != nullptr) return core->enumProtocols(lpiProtocols, lpProtocolBuffer, lpdwBufferLength, lpErrno);
  if (lpErrno) *lpErrno = 10107;
  return SOCKET_ERROR;
}

KVWS2_API int WSCInstallProvider(const GUID* lpProviderId, const WCHAR* lpszProviderDllPath,
                                 const WSAPROTOCOL_INFOW* lpProtocolInfoList, DWORD dwNumberOfEntries, int* lpErrno) {
  const CoreSide* core = Core();
  if (core != nullptr) {
    return core->installProvider(lpProviderId, lpszProviderDllPath, lpProtocolInfoList, dwNumberOfEntries, lpErrno);
  }
  if (lpErrno) *lpErrno = 10107;
  return SOCKET_ERROR;
}

KVWS2_API int WSCDeinstallProvider(const GUID* lpProviderId, int* lpErrno) {
  const CoreSide* core = Core();
  if (core != nullptr) return core->deinstallProvider(lpProviderId, lpErrno);
  if (lpErrno) *lpErrno = 10107;
  return SOCKET_ERROR;
}

KVWS2_API int WSCWriteProviderOrder(DWORD* lpwdCatalogEntryId, DWORD dwNumberOfEntries) {
  const CoreSide* core = Core();
  return core != nullptr ? core->writeProviderOrder(lpwdCatalogEntryId, dwNumberOfEntries) : 10107;
}

KVWS2_API int WSCGetProviderPath(const GUID* lpProviderId, WCHAR* lpszProviderDllPath, int* lpProviderDllPathLen,
                                 int* lpErrno) {
  const CoreSide* core = Core();
  if (core != nullptr) return core->getProviderPath(lpProviderId, lpszProviderDllPath, lpProviderDllPathLen, lpErrno);
  if (lpErrno) *lpErrno = 10107;
  return SOCKET_ERROR;
}

KVWS2_API int WSAEnumNameSpaceProvidersA(DWORD* lpdwBufferLength, WSANAMESPACE_INFOA* lpnspBuffer) {
  const CoreSide* core = Core();
  if (core != nullptr) return core->enumNameSpaceProviders(lpdwBufferLength, lpnspBuffer);
  errno = 10107;
  return SOCKET_ERROR;
}

KVWS2_API int WSCInstallNameSpace(const WCHAR* lpszIdentifier, const WCHAR* lpszPathName, DWORD dwNameSpace,
                                  DWORD dwVersion, const GUID* lpProviderId) {
  const CoreSide* core = Core();
  if (core != nullptr) return core->installNameSpace(lpszIdentifier, lpszPathName, dwNameSpace, dwVersion, lpProviderId);
  errno = 10107;
  return SOCKET_ERROR;
}

KVWS2_API int WSCUnInstallNameSpace(const GUID* lpProviderId) {
  const CoreSide* core = Core();
  if (core != nullptr) return core->unInstallNameSpace(lpProviderId);
  errno = 10107;
  return SOCKET_ERROR;
}

// --- hooks ---

KVWS2_API int socket(int domain, int type, int protocol) {
  if (InProvider()) return Libc().socket(domain, type, protocol);
  if ((domain != AF_INET && domain != AF_INET6) || !Started()) {
    return PlainSocket(Libc().socket(domain, type, protocol));
  }
  Protocol* p = Served(domain, type, protocol);
  if (p == nullptr) return PlainSocket(Libc().socket(domain, type, protocol));
  int err = 0;
  SOCKET s;
  {
    ProviderScope scope;
    WSAPROTOCOL_INFOW info = p->info;
    s = gProcs.lpWSPSocket(domain, type, protocol, &info, 0, 0, &err);
  }
  if (s == INVALID_SOCKET) {
    if (!IsChainFailure(err)) return Failed(err);
    // A chain that cannot make sockets (a library on it that does not load) leaves the
    // program on libc: every protocol, since they share the provider and its base.
    bool wasActive = false;
    for (Protocol& each : gProtocols) wasActive = each.active.exchange(false) || wasActive;
    if (wasActive) {
      char line[200];
      snprintf(line, sizeof line,
               "the provider's chain fails making a %s socket (%d); the sockets of this program use the system "
               "directly",
               p->name, err);
      gCore.noteFallback(line);
    }
    return PlainSocket(Libc().socket(domain, type, protocol));
  }
  if ((type & 0xF) == SOCK_DGRAM) TryLeave(static_cast<int>(s));
  return static_cast<int>(s);
}

KVWS2_API int connect(int fd, const sockaddr* addr, socklen_t len) {
  int h = Handle(fd);
  // A socket's inode is learnt at its first connect when it stays with the provider; a
  // number reused behind the hooks since then is not the provider's socket any more.
  if (h >= 0) {
    const uint64_t known = gTable.Inode(fd);
    if (known != 0 && InodeOf(fd) != known) {
      gTable.Clear(fd);
      h = -1;
    }
  }
  if (h < 0) return Libc().connect(fd, addr, len);
  int err = 0;
  int rc;
  {
    ProviderScope scope;
    rc = gProcs.lpWSPConnect(h, addr, static_cast<int>(len), nullptr, nullptr, nullptr, nullptr, &err);
  }
  bool left = false;
  if (rc == SOCKET_ERROR) rc = Failed(err);
  const int saved = errno;
  if ((rc == 0 || errno == EINPROGRESS || errno == EAGAIN) && fd == h) left = TryLeave(h);
  if (!left && gTable.Inode(fd) == 0 && gTable.Handle(fd) == h) gTable.Set(fd, h, InodeOf(fd));
  errno = saved;
  return rc;
}

namespace {
int AcceptThrough(int h, sockaddr* addr, socklen_t* len, int flags) {
  int err = 0;
  int l = len ? static_cast<int>(*len) : 0;
  SOCKET s;
  {
    ProviderScope scope;
    s = gProcs.lpWSPAccept(h, addr, len ? &l : nullptr, nullptr, static_cast<DWORD_PTR>(flags), &err);
  }
  if (s == INVALID_SOCKET) return Failed(err);
  if (len) *len = static_cast<socklen_t>(l);
  TryLeave(static_cast<int>(s));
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
  int err = 0;
  int rc;
  {
    ProviderScope scope;
    rc = gProcs.lpWSPListen(h, backlog, &err);
  }
  if (rc == SOCKET_ERROR) return Failed(err);
  if (fd == h) TryLeave(h);
  return 0;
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
    // The socket may have left the provider at its connect.
    if ((h = Handle(fd)) < 0) return Libc().send(fd, buf, len, flags);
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
    Guard l(gShareLock);
    gTable.Clear(fd);
    Unshare(h);
  }
  return rc;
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
