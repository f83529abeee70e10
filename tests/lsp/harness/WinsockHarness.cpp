/*
 * Runs Winsock providers inside the test process against a made-up catalog and upcall table. The
 * constructor loads a stub ws2 library with RTLD_GLOBAL and binds this file's catalog enumerator
 * and overlapped completion into it; gCurrent points to the newest Harness, and the upcalls and
 * both callbacks reach its catalog, lock and counters through it, so a Harness must outlive every
 * provider call. Start loads a provider and calls its WSPStartup with the matching catalog entry
 * and the Upcall table. APCs go to queues kept per thread and are run by AlertableWait, while
 * RecordingWindow keeps the messages posted to it.
 */
#include "WinsockHarness.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>

namespace kvlsp_test {

namespace {

Harness* gCurrent = nullptr;

// Widens each byte to char16_t and stops at WSAPROTOCOL_LEN characters; the terminator goes at
// index i, one past the last character copied.
void SetName(WSAPROTOCOL_INFOW& info, const std::string& name) {
  size_t i = 0;
  for (; i < name.size() && i < WSAPROTOCOL_LEN; ++i) info.szProtocol[i] = static_cast<char16_t>(name[i]);
  info.szProtocol[i] = 0;
}

// Pending APCs for one thread, each a function with its context; ready wakes AlertableWait when
// one arrives.
struct ApcQueue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::pair<LPWSAUSERAPC, DWORD_PTR>> apcs;
};

ApcQueue* NewQueue() {
  // Never freed (kept reachable here): an APC may be queued to a thread that has ended.
  static std::mutex lock;
  // The vector is allocated with new and never destroyed, so the queues outlive static destruction
  // at exit.
  static std::vector<std::unique_ptr<ApcQueue>>* all = new std::vector<std::unique_ptr<ApcQueue>>();
  std::lock_guard<std::mutex> l(lock);
  all->push_back(std::make_unique<ApcQueue>());
  return all->back().get();
}

ApcQueue* ThisThreadQueue() {
  // thread_local: each thread gets its own queue on first use and the same pointer on every later
  // call.
  static thread_local ApcQueue* queue = NewQueue();
  return queue;
}

}  // namespace

// A base stream or datagram entry: IFS handles, 16-byte IPv4 addresses, and TCP for SOCK_STREAM or
// UDP for any other type.
Entry BaseEntry(DWORD id, int type, const std::string& path) {
  Entry e;
  e.info.dwServiceFlags1 = XP1_IFS_HANDLES;
  e.info.ProviderId = kBaseGuid;
  e.info.dwCatalogEntryId = id;
  e.info.ProtocolChain.ChainLen = BASE_PROTOCOL;
  e.info.iVersion = 2;
  e.info.iAddressFamily = AF_INET;
  e.info.iMaxSockAddr = 16;
  e.info.iMinSockAddr = 16;
  e.info.iSocketType = type;
  e.info.iProtocol = type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
  SetName(e.info, type == SOCK_STREAM ? "TCP/IP" : "UDP/IP");
  e.path = path;
  return e;
}

// Layered entries are hidden and carry no address family or socket type.
Entry LayeredEntry(DWORD id, const GUID& guid, const std::string& path) {
  Entry e;
  e.info.ProviderId = guid;
  e.info.dwCatalogEntryId = id;
  e.info.ProtocolChain.ChainLen = LAYERED_PROTOCOL;
  e.info.dwProviderFlags = PFL_HIDDEN;
  SetName(e.info, "layered");
  e.path = path;
  return e;
}

// Starts as a stream base entry, then takes the given GUID and chain and clears the service flags,
// so the chain entry does not claim IFS handles.
Entry ChainEntry(DWORD id, const GUID& guid, std::vector<DWORD> chain, const std::string& path) {
  Entry e = BaseEntry(id, SOCK_STREAM, path);
  e.info.ProviderId = guid;
  e.info.dwServiceFlags1 = 0;
  e.info.ProtocolChain.ChainLen = static_cast<int>(chain.size());
  for (size_t i = 0; i < chain.size() && i < MAX_PROTOCOL_CHAIN; ++i) e.info.ProtocolChain.ChainEntries[i] = chain[i];
  SetName(e.info, "KvLSP TCP/IP");
  return e;
}

std::string LibPath(const std::string& file) { return std::string(KV_BINARY_DIR) + "/lib/" + file; }
std::string TestLibPath(const std::string& file) { return std::string(KV_BINARY_DIR) + "/tests/" + file; }

struct Upcall {
  static BOOL CloseEvent(WSAEVENT e, int* err) {
    if (::close(static_cast<int>(e)) == 0) return TRUE;
    *err = 6;
    return FALSE;
  }
  static int CloseSocketHandle(SOCKET, int*) { return 0; }
  static WSAEVENT CreateEvent(int* err) {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) *err = 10055;
    return fd < 0 ? 0 : fd;
  }
  static SOCKET CreateSocketHandle(DWORD, DWORD_PTR, int* err) {
    *err = 10045;
    return INVALID_SOCKET;
  }
  static int FDIsSet(SOCKET s, WSAFD_SET* set) {
    for (unsigned i = 0; set && i < set->fd_count; ++i) {
      if (set->fd_array[i] == s) return 1;
    }
    return 0;
  }
  // Matches the first catalog entry with this GUID. If the buffer is too small, the length needed,
  // counting the terminator, is written back with an error: a 10-character path needs 11. An
  // unknown GUID fails.
  static int GetProviderPath(GUID* id, WCHAR* path, int* length, int* err) {
    Harness* h = gCurrent;
    for (const auto& e : h->entries_) {
      if (e.info.ProviderId == *id) {
        if (static_cast<int>(e.path.size()) + 1 > *length) {
          *length = static_cast<int>(e.path.size()) + 1;
          *err = 10014;
          return SOCKET_ERROR;
        }
        for (size_t i = 0; i < e.path.size(); ++i) path[i] = static_cast<char16_t>(e.path[i]);
        path[e.path.size()] = 0;
        return 0;
      }
    }
    *err = 10022;
    return SOCKET_ERROR;
  }
  // Records the catalog id and handle under lock_ and returns the proposed handle unchanged, so
  // socket handles stay libc descriptors.
  static SOCKET ModifyIFSHandle(DWORD id, SOCKET proposed, int*) {
    Harness* h = gCurrent;
    std::lock_guard<std::mutex> l(h->lock_);
    h->modified_.emplace_back(id, proposed);
    return proposed;
  }
  // Dispatches through the window object's own PostMessage member; a null window fails.
  static BOOL PostMessage(HWND window, UINT msg, WPARAM w, LPARAM l) {
    return window ? window->PostMessage(window, msg, w, l) : FALSE;
  }
  static int QueryBlockingCallback(DWORD, LPBLOCKINGCALLBACK* cb, DWORD_PTR* ctx, int*) {
    *cb = nullptr;
    *ctx = 0;
    return 0;
  }
  static int QuerySocketHandleContext(SOCKET, DWORD_PTR*, int* err) {
    *err = 10045;
    return SOCKET_ERROR;
  }
  // ThreadHandle must be a queue pointer set by OpenCurrentThread; a null thread or handle fails.
  // notify_all runs after the lock is released.
  static int QueueApc(WSATHREADID* thread, LPWSAUSERAPC fn, DWORD_PTR ctx, int* err) {
    auto* q = thread ? static_cast<ApcQueue*>(thread->ThreadHandle) : nullptr;
    if (q == nullptr) {
      *err = 10022;
      return SOCKET_ERROR;
    }
    {
      std::lock_guard<std::mutex> l(q->lock);
      q->apcs.emplace_back(fn, ctx);
    }
    q->ready.notify_all();
    return 0;
  }
  // The eventfd is non-blocking, so the loop ends once a read finds the counter at zero.
  static BOOL ResetEvent(WSAEVENT e, int*) {
    uint64_t v;
    while (::read(static_cast<int>(e), &v, sizeof v) == sizeof v) {
    }
    return TRUE;
  }
  // Adds 1 to the eventfd counter, which makes the event readable.
  static BOOL SetEvent(WSAEVENT e, int* err) {
    uint64_t one = 1;
    if (::write(static_cast<int>(e), &one, sizeof one) == sizeof one) return TRUE;
    *err = 6;
    return FALSE;
  }
  static int OpenCurrentThread(WSATHREADID* thread, int*) {
    thread->ThreadHandle = ThisThreadQueue();
    thread->Reserved = 0;
    return 0;
  }
  static int CloseThread(WSATHREADID*, int*) { return 0; }
};

Harness::Harness(bool withComplete) {
  gCurrent = this;
  static std::once_flag once;
  // Registered once per process, and each handler checks gCurrent because the Harness in use can
  // change between forks.
  std::call_once(once, [] {
    // Upcalls record under this lock; a forked child must not find it held.
    pthread_atfork([] { if (gCurrent) gCurrent->lock_.lock(); },
                   [] { if (gCurrent) gCurrent->lock_.unlock(); },
                   [] { if (gCurrent) gCurrent->lock_.unlock(); });
  });
  // withComplete picks which stub build is loaded; the RTLD_GLOBAL load makes its symbols visible
  // to providers through dlsym(RTLD_DEFAULT).
  std::string stub = TestLibPath(withComplete ? "libkvlsp_ws2.so" : "libkvlsp_ws2_nocomplete.so");
  stub_ = dlopen(stub.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (stub_ == nullptr) throw std::runtime_error(dlerror());
  using Bind = void (*)(LPWSCENUMPROTOCOLS, LPWPUCOMPLETEOVERLAPPEDREQUEST);
  auto bind = reinterpret_cast<Bind>(dlsym(stub_, "kvlsp_ws2_bind"));
  // From here on the stub answers catalog queries and overlapped completions through this Harness.
  bind(&Harness::EnumProtocols, &Harness::CompleteOverlapped);
}

Harness::~Harness() {
  // Libraries stay loaded: provider threads may still run in them.
  gCurrent = nullptr;
}

Harness* Harness::Current() { return gCurrent; }

void Harness::SetCatalog(std::vector<Entry> entries) { entries_ = std::move(entries); }

const Entry* Harness::FindEntry(DWORD id) const {
  for (const auto& e : entries_) {
    if (e.info.dwCatalogEntryId == id) return &e;
  }
  return nullptr;
}

WSPUPCALLTABLE Harness::Upcalls() const {
  WSPUPCALLTABLE t{};
  t.lpWPUCloseEvent = &Upcall::CloseEvent;
  t.lpWPUCloseSocketHandle = &Upcall::CloseSocketHandle;
  t.lpWPUCreateEvent = &Upcall::CreateEvent;
  t.lpWPUCreateSocketHandle = &Upcall::CreateSocketHandle;
  t.lpWPUFDIsSet = &Upcall::FDIsSet;
  t.lpWPUGetProviderPath = &Upcall::GetProviderPath;
  t.lpWPUModifyIFSHandle = &Upcall::ModifyIFSHandle;
  t.lpWPUPostMessage = &Upcall::PostMessage;
  t.lpWPUQueryBlockingCallback = &Upcall::QueryBlockingCallback;
  t.lpWPUQuerySocketHandleContext = &Upcall::QuerySocketHandleContext;
  t.lpWPUQueueApc = &Upcall::QueueApc;
  t.lpWPUResetEvent = &Upcall::ResetEvent;
  t.lpWPUSetEvent = &Upcall::SetEvent;
  t.lpWPUOpenCurrentThread = &Upcall::OpenCurrentThread;
  t.lpWPUCloseThread = &Upcall::CloseThread;
  return t;
}

// Each library handle is kept in libraries_ and never closed. An entry id not in the catalog
// passes zeroed info, and a null data pointer sends a local WSPDATA that is then discarded.
int Harness::Start(const std::string& library, DWORD entryId, WSPPROC_TABLE* table, WSPDATA* data) {
  void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) throw std::runtime_error(dlerror());
  libraries_.push_back(lib);
  auto startup = reinterpret_cast<LPWSPSTARTUP>(dlsym(lib, "WSPStartup"));
  if (startup == nullptr) throw std::runtime_error("no WSPStartup in " + library);
  WSPDATA local{};
  const Entry* e = FindEntry(entryId);
  WSAPROTOCOL_INFOW info = e ? e->info : WSAPROTOCOL_INFOW{};
  return startup(kWinsockVersion22, data ? data : &local, &info, Upcalls(), table);
}

// Waits up to timeout for at least one APC, takes every queued one at once and runs them outside
// the lock, so an APC may queue another, which waits for the next call. Returns the number run, 0
// on timeout.
int Harness::AlertableWait(std::chrono::milliseconds timeout) {
  ApcQueue* q = ThisThreadQueue();
  std::deque<std::pair<LPWSAUSERAPC, DWORD_PTR>> run;
  {
    std::unique_lock<std::mutex> l(q->lock);
    q->ready.wait_for(l, timeout, [q] { return !q->apcs.empty(); });
    run.swap(q->apcs);
  }
  for (auto& [fn, ctx] : run) fn(ctx);
  return static_cast<int>(run.size());
}

WSATHREADID Harness::CurrentThread() {
  WSATHREADID t{};
  int err = 0;
  Upcall::OpenCurrentThread(&t, &err);
  return t;
}

std::vector<std::pair<DWORD, SOCKET>> Harness::ModifiedHandles() {
  std::lock_guard<std::mutex> l(lock_);
  return modified_;
}

// An empty catalog fails. A null buffer or a short length gets back the size needed: three entries
// need three times sizeof(WSAPROTOCOL_INFOW).
int Harness::EnumProtocols(int*, WSAPROTOCOL_INFOW* buffer, DWORD* length, int* err) {
  Harness* h = gCurrent;
  DWORD need = static_cast<DWORD>(h->entries_.size() * sizeof(WSAPROTOCOL_INFOW));
  if (h->entries_.empty()) {
    *err = 10091;
    return SOCKET_ERROR;
  }
  if (buffer == nullptr || *length < need) {
    *length = need;
    *err = 10055;
    return SOCKET_ERROR;
  }
  for (size_t i = 0; i < h->entries_.size(); ++i) buffer[i] = h->entries_[i].info;
  return static_cast<int>(h->entries_.size());
}

// Stores the error in Offset and the bytes in InternalHigh, then sets Internal to 0 last, with
// release ordering, so a thread that sees Internal at 0 through an acquire load also sees the byte
// count. The event is signalled only when hEvent is positive, and completed_ counts every
// completion.
int Harness::CompleteOverlapped(SOCKET, WSAOVERLAPPED* ov, DWORD error, DWORD bytes, int*) {
  ov->Offset = error;
  __atomic_store_n(&ov->InternalHigh, bytes, __ATOMIC_RELEASE);
  __atomic_store_n(&ov->Internal, 0, __ATOMIC_RELEASE);
  if (ov->hEvent > 0) {
    uint64_t one = 1;
    (void)::write(static_cast<int>(ov->hEvent), &one, sizeof one);
  }
  gCurrent->completed_.fetch_add(1);
  return 0;
}

RecordingWindow::RecordingWindow() {
  // The lambda captures nothing, so it converts to the plain function pointer that the PostMessage
  // upcall calls with the window as self.
  PostMessage = [](WSPWINDOW* self, UINT msg, WPARAM w, LPARAM l) -> BOOL {
    auto* me = static_cast<RecordingWindow*>(self);
    std::lock_guard<std::mutex> lk(me->lock);
    me->posts.push_back({msg, w, l});
    return TRUE;
  };
}

std::vector<RecordingWindow::Post> RecordingWindow::Posts() {
  std::lock_guard<std::mutex> l(lock);
  return posts;
}

// Counts the posts matching all three of message, wParam and lParam, under the same lock the
// posting side uses.
size_t RecordingWindow::Count(UINT msg, WPARAM wParam, LPARAM lParam) {
  std::lock_guard<std::mutex> l(lock);
  size_t n = 0;
  for (const auto& p : posts) {
    if (p.msg == msg && p.wParam == wParam && p.lParam == lParam) ++n;
  }
  return n;
}

}  // namespace kvlsp_test
