// libkvws2.so: the Winsock library for programs it is preloaded into. At the first
// TCP or UDP socket over IPv4 or IPv6 it reads the catalog: each of the four protocols
// is served by the first catalog entry of its family, type and protocol. A protocol
// chain's provider is loaded (one provider library per process) and started; a base
// entry, or a chain that cannot be used (a library on it missing, unloadable or
// writable by others), leaves that protocol on plain libc, with one line in the
// product's log. The program's calls on the provider's descriptors go through the
// provider's procedures; every other descriptor, and any call made while the provider
// itself is working on this thread, goes straight to libc.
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
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "BaseProvider.h"
#include "DescriptorTable.h"
#include "Kvlsp/include/WinsockSpi.h"
#include "Kvlsp/support/ProviderNotice.h"
#include "LibcCalls.h"
#include "WinsockCatalog.h"
#include "platform/ModuleLoader.h"
#include "platform/Notice.h"
#include "platform/ProductSettings.h"

#define KVWS2_API extern "C" __attribute__((visibility("default")))

namespace kvws2 {
namespace {

enum State : int { kUnstarted, kActive, kPlain };

// The protocols socket() serves through the catalog.
struct Protocol {
  int family;
  int type;
  int protocol;  // IPPROTO_TCP, IPPROTO_UDP
  const char* name;
  std::atomic<bool> active{false};  // through the provider
  WSAPROTOCOL_INFOW info{};         // its chain entry
};
Protocol gProtocols[] = {{AF_INET, SOCK_STREAM, IPPROTO_TCP, "TCP/IPv4"},
                         {AF_INET, SOCK_DGRAM, IPPROTO_UDP, "UDP/IPv4"},
                         {AF_INET6, SOCK_STREAM, IPPROTO_TCP, "TCP/IPv6"},
                         {AF_INET6, SOCK_DGRAM, IPPROTO_UDP, "UDP/IPv6"}};

DescriptorTable gTable;
std::atomic<int> gState{kUnstarted};
std::mutex gStartLock;
WSPPROC_TABLE gProcs{};
// Every active chain ends in this library's own base provider: a socket that leaves
// the provider is served by libc exactly as the base provider would.
bool gMayLeave = false;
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

// --- the product's log ---

std::mutex gNoticeLock;
int gNoticeSwitch = -1;  // the log switch: -1 not known yet (notices wait), 0 off, 1 on
std::vector<std::string>* gPendingNotices = nullptr;

// The platform's notices (the registry's, for one) belong in the product's log with the
// log switch on, never on the program's stderr.
void NoticeToLog(const char* line) {
  std::lock_guard<std::mutex> l(gNoticeLock);
  if (gNoticeSwitch < 0) {
    if (gPendingNotices == nullptr) gPendingNotices = new std::vector<std::string>();
    if (gPendingNotices->size() < 16) gPendingNotices->emplace_back(line);
    return;
  }
  if (gNoticeSwitch == 1) WriteProviderNotice(line);
}

void SetNoticeSwitch(bool on) {
  std::lock_guard<std::mutex> l(gNoticeLock);
  gNoticeSwitch = on ? 1 : 0;
  if (gPendingNotices == nullptr) return;
  if (on) {
    for (const auto& line : *gPendingNotices) WriteProviderNotice(line);
  }
  gPendingNotices->clear();
}

__attribute__((constructor)) void RouteNotices() { kv::SetNoticeSink(NoticeToLog); }

// A failure of the provider's chain: always one line, whatever the log switch.
void NoteFallback(const std::string& line) {
  std::lock_guard<std::mutex> l(gNoticeLock);
  WriteProviderNotice("kvws2: " + line);
}

// --- upcalls ---

// The registration of a socket: its inode is learnt at its first connect.
SOCKET UpModifyIFSHandle(DWORD, SOCKET proposed, int* lpErrno) {
  int fd = static_cast<int>(proposed);
  if (!gTable.Set(fd, fd, 0)) {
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
  gNoticeLock.lock();
}
void UnlockAfterFork() {
  gNoticeLock.unlock();
  gShareLock.unlock();
  gStartLock.unlock();
}

// Set while a thread starts the preload (holding gStartLock).
std::atomic<bool> gStarting{false};

// In a child forked while another thread of its parent was starting the preload: that
// thread's locks and its half-made provider stayed behind, so the child goes on
// without the provider, on fresh locks.
void ForkedDuringStart() {
  if (!gStarting.load(std::memory_order_relaxed)) return;
  new (&gStartLock) std::mutex;
  new (&gShareLock) std::mutex;
  new (&gNoticeLock) std::mutex;
  gStarting.store(false, std::memory_order_relaxed);
  gState.store(kPlain, std::memory_order_release);
}
__attribute__((constructor)) void WatchForksDuringStart() { pthread_atfork(nullptr, nullptr, ForkedDuringStart); }

std::string ProviderPathOf(const GUID& id, int* err) {
  WCHAR wide[MAX_PATH];
  int length = MAX_PATH;
  if (WSCGetProviderPath(&id, wide, &length, err) != 0) return {};
  return kvcatalog::Narrow(wide, MAX_PATH);
}

// Why a catalog library cannot be used (empty: it can): missing, not absolute, or a
// file that others could replace.
std::string LibraryProblem(const std::string& path) {
  if (path.empty() || path[0] != '/') return "no absolute library path";
  if (auto e = kv::CheckModuleFile(path)) return e.message();
  return {};
}

const WSAPROTOCOL_INFOW* EntryById(const std::vector<WSAPROTOCOL_INFOW>& all, DWORD id) {
  for (const auto& e : all) {
    if (e.dwCatalogEntryId == id) return &e;
  }
  return nullptr;
}

// The provider of a chain whose libraries are all usable: its library, or the problem.
// `ownBase` tells whether the chain ends in this library's base provider.
std::string CheckChain(const std::vector<WSAPROTOCOL_INFOW>& all, const WSAPROTOCOL_INFOW& chain,
                       std::string* library, bool* ownBase) {
  int err = 0;
  *library = ProviderPathOf(chain.ProviderId, &err);
  if (library->empty()) return "catalog entry without a library (" + std::to_string(err) + ")";
  if (auto problem = LibraryProblem(*library); !problem.empty()) return *library + ": " + problem;
  const int length = std::clamp(chain.ProtocolChain.ChainLen, 0, MAX_PROTOCOL_CHAIN);
  for (int i = 0; i < length; ++i) {
    const WSAPROTOCOL_INFOW* link = EntryById(all, chain.ProtocolChain.ChainEntries[i]);
    if (link == nullptr) return "chain link " + std::to_string(chain.ProtocolChain.ChainEntries[i]) + " not in the catalog";
    std::string path = ProviderPathOf(link->ProviderId, &err);
    if (auto problem = LibraryProblem(path); !problem.empty()) return (path.empty() ? "a chain link" : path) + ": " + problem;
    if (i == length - 1) *ownBase = link->ProviderId == kvcatalog::kBaseProviderGuid;
  }
  return {};
}

bool StartProvider() {
  ProviderScope scope;
  gUsers = new std::unordered_map<int, int>();
  gHidden = new std::unordered_set<int>();
  std::string own = OwnPath();
  kvcatalog::SetBaseProviderPath(own);
  SetNoticeSwitch(kv::ProductSettings::Load().logEnabled);
  DWORD size = 0;
  int err = 0;
  WSCEnumProtocols(nullptr, nullptr, &size, &err);
  std::vector<WSAPROTOCOL_INFOW> all(size / sizeof(WSAPROTOCOL_INFOW));
  int n = WSCEnumProtocols(nullptr, all.data(), &size, &err);
  if (n <= 0) return false;  // no catalog: plain libc
  all.resize(static_cast<size_t>(n));

  // Each protocol's first entry; the chains that can be used, and why the others cannot
  // (one line per problem, naming the protocols it leaves on libc).
  std::string library;
  std::vector<std::pair<std::string, std::string>> problems;  // problem, protocols
  auto note = [&](const std::string& problem, const char* protocol) {
    for (auto& [p, names] : problems) {
      if (p == problem) {
        names.append(", ").append(protocol);
        return;
      }
    }
    problems.emplace_back(problem, protocol);
  };
  std::vector<Protocol*> chained;
  bool allOwnBase = true;
  for (Protocol& p : gProtocols) {
    const WSAPROTOCOL_INFOW* chosen = nullptr;
    for (const auto& e : all) {
      if (e.iAddressFamily == p.family && e.iSocketType == p.type && e.iProtocol == p.protocol &&
          e.ProtocolChain.ChainLen >= BASE_PROTOCOL) {
        chosen = &e;
        break;
      }
    }
    if (chosen == nullptr || chosen->ProtocolChain.ChainLen == BASE_PROTOCOL) continue;  // plain libc
    std::string path;
    bool ownBase = false;
    if (auto problem = CheckChain(all, *chosen, &path, &ownBase); !problem.empty()) {
      note(problem, p.name);
      continue;
    }
    if (library.empty()) library = path;
    if (path != library) {
      note(path + ": a second provider library in one program", p.name);
      continue;
    }
    p.info = *chosen;
    allOwnBase = allOwnBase && ownBase;
    chained.push_back(&p);
  }
  if (!chained.empty()) {
    void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto startup = lib ? reinterpret_cast<LPWSPSTARTUP>(dlsym(lib, "WSPStartup")) : nullptr;
    WSPDATA data{};
    WSAPROTOCOL_INFOW first = chained.front()->info;
    const int rc = startup == nullptr ? 10106 : startup(kWinsockVersion22, &data, &first, Upcalls(), &gProcs);
    if (rc != 0 || gProcs.lpWSPSocket == nullptr) {
      for (Protocol* p : chained) note(library + ": the provider does not start (" + std::to_string(rc) + ")", p->name);
      chained.clear();
    }
  }
  for (const auto& [problem, names] : problems) {
    NoteFallback(problem + "; " + names + " of this program use the system directly");
  }
  for (Protocol* p : chained) p->active.store(true, std::memory_order_release);
  gMayLeave = allOwnBase;
  return !chained.empty();
}

// The start. Its fork handler is made last of all the fork handlers the start made
// (the registry's at its first use, the provider's in WSPStartup): handlers made later
// run first at a fork, so a fork takes this library's locks before theirs, in the order
// a socket call takes them. Made first, a fork during the start held their locks while
// it waited for the start, and the start waited for them.
bool Start() {
  const bool active = StartProvider();
  pthread_atfork(LockForFork, UnlockAfterFork, UnlockAfterFork);
  return active;
}

bool Started() {
  int s = gState.load(std::memory_order_acquire);
  if (s != kUnstarted) return s == kActive;
  std::lock_guard<std::mutex> l(gStartLock);
  s = gState.load(std::memory_order_relaxed);
  if (s == kUnstarted) {
    gStarting.store(true, std::memory_order_relaxed);
    s = Start() ? kActive : kPlain;
    gState.store(s, std::memory_order_release);
    gStarting.store(false, std::memory_order_relaxed);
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

// Descriptors closed behind the hooks, or in bulk (usually before an exec): they are
// forgotten, and the provider's sockets among them are closed by the kernel, not the
// provider.
void ForgetRange(unsigned first, unsigned last) {
  std::lock_guard<std::mutex> l(gShareLock);
  int end = gTable.End();
  for (long fd = first; fd < end && fd <= static_cast<long>(last); ++fd) {
    int h = gTable.Handle(static_cast<int>(fd));
    if (h < 0) continue;
    gTable.Clear(static_cast<int>(fd));
    if (gUsers && --(*gUsers)[h] <= 0) gUsers->erase(h);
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
    std::lock_guard<std::mutex> l(gShareLock);
    auto it = gUsers->find(h);
    if (it == gUsers->end() || it->second != 1 || gTable.Handle(h) != h) return false;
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
    std::lock_guard<std::mutex> l(gShareLock);
    auto it = gUsers->find(h);
    if (it != gUsers->end() && it->second > 1) {
      // Another thread duplicated it meanwhile: every descriptor of it goes.
      const int end = gTable.End();
      for (int fd = 0; fd < end; ++fd) {
        if (gTable.Handle(fd) == h) gTable.Clear(fd);
      }
    } else {
      gTable.Clear(h);
    }
    gUsers->erase(h);
    gHidden->erase(h);
  }
  errno = saved;
  return left != 0;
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
      NoteFallback(std::string("the provider's chain fails making a ") + p->name + " socket (" +
                   std::to_string(err) + "); the sockets of this program use the system directly");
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
    std::lock_guard<std::mutex> l(gShareLock);
    gTable.Clear(fd);
    if (--(*gUsers)[h] <= 0) gUsers->erase(h);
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
