// libkvws2core.so: the start of libkvws2.so, loaded at a program's first socket. It
// reads the catalog: each of the four protocols is served by the first catalog entry of
// its family, type and protocol. A protocol chain's provider is loaded (one provider
// library per process) and started; a base entry, or a chain that cannot be used (a
// library on it missing, unloadable or writable by others), leaves that protocol on
// plain libc, with one line in the product's log. It also plays the base provider at
// the end of every chain and serves the catalog functions.
//
// Built twice: libkvws2core.so links the platform library and the C++ runtime as the
// product's programs do; libkvws2solo.so carries both and the provider inside, hidden,
// for the programs that have none of them (their loading there would look up thousands
// of the runtime's symbols through every library of the program).
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "BaseProvider.h"
#include "Kvlsp/support/CModule.h"
#include "Kvlsp/support/ProviderNotice.h"
#include "Kvws2Core.h"
#include "platform/ModuleLoader.h"
#include "platform/Notice.h"
#include "platform/ProductSettings.h"
#include "platform/StoreFileLayer.h"

#ifdef KV_WS2_SELF_CONTAINED
extern "C" int WSPStartup(WORD, WSPDATA*, WSAPROTOCOL_INFOW*, WSPUPCALLTABLE, WSPPROC_TABLE*);
#endif

namespace kvws2 {
namespace {

const PreloadSide* gPreload = nullptr;
// The library of the provider started (the catalog's name for it), once started.
std::string gProviderFile;
std::atomic<bool> gProviderStarted{false};
// What this library has to say goes to the preloaded library's log.
constexpr const char* kNoticeLog = "kvws2";

// --- the product's log ---

std::mutex gNoticeLock;
int gNoticeSwitch = -1;  // the log switch: -1 not known yet (notices wait), 0 off, 1 on
bool gStarted = false;   // the start has ended: the switch may be read when needed
bool gReadingSwitch = false;
std::vector<std::string> gPendingNotices;

void SetNoticeSwitch(bool on);

// The platform's notices (the registry's, for one) belong in the product's log with the
// log switch on, never on the program's stderr. The switch is read only when there is a
// notice to write (a program's start usually has none): a notice of the start waits for
// its end (it may come from inside the registry, which must not be read again there).
void NoticeToLog(const char* line) {
  {
    std::lock_guard<std::mutex> l(gNoticeLock);
    if (gNoticeSwitch >= 0) {
      if (gNoticeSwitch == 1) WriteProviderNotice(line, kNoticeLog);
      return;
    }
    if (gPendingNotices.size() < 16) gPendingNotices.emplace_back(line);
    if (!gStarted || gReadingSwitch) return;
    gReadingSwitch = true;
  }
  SetNoticeSwitch(kv::ProductSettings::Load().logEnabled);
}

// The end of the start: notices that came during it get the switch now.
void EndStart() {
  {
    std::lock_guard<std::mutex> l(gNoticeLock);
    gStarted = true;
    if (gNoticeSwitch >= 0 || gPendingNotices.empty() || gReadingSwitch) return;
    gReadingSwitch = true;
  }
  SetNoticeSwitch(kv::ProductSettings::Load().logEnabled);
}

void SetNoticeSwitch(bool on) {
  std::lock_guard<std::mutex> l(gNoticeLock);
  gNoticeSwitch = on ? 1 : 0;
  if (on) {
    for (const auto& line : gPendingNotices) WriteProviderNotice(line, kNoticeLog);
  }
  gPendingNotices.clear();
}

// A failure of the provider's chain: always one line, whatever the log switch.
void NoteFallback(const std::string& line) {
  std::lock_guard<std::mutex> l(gNoticeLock);
  WriteProviderNotice("kvws2: " + line, kNoticeLog);
}

void LockForFork() { gNoticeLock.lock(); }
void UnlockAfterFork() { gNoticeLock.unlock(); }

// --- upcalls ---

// The preloaded libkvws2.so (its real path), the Winsock library of this process, and
// its build's identity (the linker's build ID).
std::string gPreloadPath;
std::string gPreloadBuild;

// The GNU build ID of an ELF file; empty when it has none or cannot be read.
std::string BuildIdOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string id;
  ElfW(Ehdr) header{};
  if (::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_phentsize == sizeof(ElfW(Phdr)) &&
      header.e_phnum <= 64) {
    for (unsigned i = 0; i < header.e_phnum && id.empty(); ++i) {
      ElfW(Phdr) segment{};
      const off_t at = static_cast<off_t>(header.e_phoff + i * sizeof segment);
      if (::pread(fd, &segment, sizeof segment, at) != static_cast<ssize_t>(sizeof segment)) break;
      if (segment.p_type != PT_NOTE || segment.p_filesz > 4096) continue;
      std::string notes(segment.p_filesz, '\0');
      if (::pread(fd, notes.data(), notes.size(), static_cast<off_t>(segment.p_offset)) !=
          static_cast<ssize_t>(notes.size())) {
        break;
      }
      // Notes: a header, then the name and the description, each padded to 4 bytes.
      for (size_t off = 0; off + sizeof(ElfW(Nhdr)) <= notes.size();) {
        ElfW(Nhdr) note{};
        std::memcpy(&note, notes.data() + off, sizeof note);
        const size_t name = off + sizeof note;
        const size_t desc = name + ((note.n_namesz + 3) & ~size_t{3});
        const size_t next = desc + ((note.n_descsz + 3) & ~size_t{3});
        if (next > notes.size()) break;
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes.data() + name, "GNU", 4) == 0) {
          id.assign(notes.data() + desc, note.n_descsz);
          break;
        }
        off = next;
      }
    }
  }
  ::close(fd);
  return id;
}

// The library that serves a catalog entry. The base entries name the Winsock library's
// own base provider: where they name another copy of the preloaded library's build (the
// build tree's copy and the installed one), the preloaded library serves them, so that
// no second Winsock library with a start and sockets' errors of its own is loaded below
// the provider. Any other library is the one the catalog names.
std::string LibraryOfEntry(const GUID& id, int* err) {
  WCHAR wide[MAX_PATH];
  int length = MAX_PATH;
  if (WSCGetProviderPath(&id, wide, &length, err) != 0) return {};
  std::string named = kvcatalog::Narrow(wide, MAX_PATH);
  if (id == kvcatalog::kBaseProviderGuid && !gPreloadBuild.empty() && named != gPreloadPath &&
      BuildIdOf(named) == gPreloadBuild) {
    return gPreloadPath;
  }
  return named;
}

int UpGetProviderPath(GUID* id, WCHAR* path, int* length, int* lpErrno) {
  if (id == nullptr || length == nullptr || lpErrno == nullptr || !(*id == kvcatalog::kBaseProviderGuid)) {
    return WSCGetProviderPath(id, path, length, lpErrno);
  }
  const std::string library = LibraryOfEntry(*id, lpErrno);
  if (library.empty()) return SOCKET_ERROR;
  const std::u16string wide = kvcatalog::Widen(library);
  const int need = static_cast<int>(wide.size()) + 1;
  if (path == nullptr || *length < need) {
    *length = need;
    *lpErrno = 10014;
    return SOCKET_ERROR;
  }
  std::copy(wide.c_str(), wide.c_str() + need, path);
  return 0;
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
  t.lpWPUModifyIFSHandle = gPreload->registerSocket;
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

// The file of libkvws2.so: the base provider the catalog's base entries name.
std::string PreloadPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(gPreload->registerSocket), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  char real[PATH_MAX];
  return realpath(info.dli_fname, real) ? std::string(real) : std::string(info.dli_fname);
}

// Why a catalog library cannot be used (empty: it can): missing, not absolute, or a
// file that others could replace. The chains of the four protocols name the same few
// files: each is looked at once per start.
using LibraryProblems = std::map<std::string, std::string>;
std::string LibraryProblem(const std::string& path, LibraryProblems& known) {
  if (path.empty() || path[0] != '/') return "no absolute library path";
  auto [at, fresh] = known.try_emplace(path);
  if (fresh) {
    if (auto e = kv::CheckModuleFile(path)) at->second = e.message();
  }
  return at->second;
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
                       LibraryProblems& known, std::string* library, bool* ownBase) {
  int err = 0;
  *library = LibraryOfEntry(chain.ProviderId, &err);
  if (library->empty()) return "catalog entry without a library (" + std::to_string(err) + ")";
  if (auto problem = LibraryProblem(*library, known); !problem.empty()) return *library + ": " + problem;
  const int length = std::clamp(chain.ProtocolChain.ChainLen, 0, MAX_PROTOCOL_CHAIN);
  for (int i = 0; i < length; ++i) {
    const WSAPROTOCOL_INFOW* link = EntryById(all, chain.ProtocolChain.ChainEntries[i]);
    if (link == nullptr) return "chain link " + std::to_string(chain.ProtocolChain.ChainEntries[i]) + " not in the catalog";
    std::string path = LibraryOfEntry(link->ProviderId, &err);
    if (auto problem = LibraryProblem(path, known); !problem.empty()) {
      return (path.empty() ? "a chain link" : path) + ": " + problem;
    }
    if (i == length - 1) *ownBase = link->ProviderId == kvcatalog::kBaseProviderGuid;
  }
  return {};
}

#ifdef KV_WS2_SELF_CONTAINED
// The start of a chain whose provider is the one built in: the catalog names the
// provider library of this build, beside the preloaded library (and checked like any
// other); the same code is run from here without loading that library and what it links.
LPWSPSTARTUP BuiltInProvider(const std::string& library) {
  char real[PATH_MAX];
  if (realpath(library.c_str(), real) == nullptr) return nullptr;
  return CModule::Instance().GetPath() == real ? &::WSPStartup : nullptr;
}
#else
LPWSPSTARTUP BuiltInProvider(const std::string&) { return nullptr; }
#endif

bool StartChains(bool* mayLeave) {
  *mayLeave = false;
  // The start asks the catalog many times over (here, and the provider's own start):
  // one reading answers them all.
  kvcatalog::CatalogReading reading;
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
  LibraryProblems known;
  bool allOwnBase = true;
  for (int i = 0; i < kProtocolCount; ++i) {
    Protocol& p = gPreload->protocols[i];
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
    if (auto problem = CheckChain(all, *chosen, known, &path, &ownBase); !problem.empty()) {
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
    LPWSPSTARTUP startup = BuiltInProvider(library);
    if (startup == nullptr) {
      void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
      startup = lib ? reinterpret_cast<LPWSPSTARTUP>(dlsym(lib, "WSPStartup")) : nullptr;
    }
    WSPDATA data{};
    WSAPROTOCOL_INFOW first = chained.front()->info;
    const int rc = startup == nullptr ? 10106 : startup(kWinsockVersion22, &data, &first, Upcalls(), gPreload->procs);
    if (rc != 0 || gPreload->procs->lpWSPSocket == nullptr) {
      for (Protocol* p : chained) note(library + ": the provider does not start (" + std::to_string(rc) + ")", p->name);
      chained.clear();
    }
  }
  for (const auto& [problem, names] : problems) {
    NoteFallback(problem + "; " + names + " of this program use the system directly");
  }
  for (Protocol* p : chained) p->active.store(true, std::memory_order_release);
  if (!chained.empty()) {
    gProviderFile = library;
    gProviderStarted.store(true, std::memory_order_release);
  }
  *mayLeave = allOwnBase;
  return !chained.empty();
}

#ifdef KV_WS2_SELF_CONTAINED
// Offered while the library loads, under the loader's lock: a product library that
// another thread loads meanwhile finds it when its own copy of the platform layer loads.
__attribute__((constructor)) void OfferStoreFileLayerAtLoad() { kv::OfferStoreFileLayer(); }
#endif

bool Start(bool* mayLeave) {
  const bool active = StartChains(mayLeave);
  EndStart();
  pthread_atfork(LockForFork, UnlockAfterFork, UnlockAfterFork);
  return active;
}

int BaseStartupEntry(WSPDATA* data, WSAPROTOCOL_INFOW* info, const WSPUPCALLTABLE* upcalls, WSPPROC_TABLE* table) {
  return upcalls == nullptr ? 10014 : BaseStartup(data, info, *upcalls, table);
}

}  // namespace

// The base provider reaches libc and keeps its errors through the preloaded library.
const LibcCalls& Libc() { return *gPreload->libc; }
SavedError& LastBaseError() { return *gPreload->lastBaseError(); }

}  // namespace kvws2

using namespace kvws2;

// The library of the provider this library started, which the program's sockets go
// through ("" for none). The provider built into libkvws2solo.so has no file of its own
// among the program's mappings: this tells it.
extern "C" __attribute__((visibility("default"))) const char* Kvws2CoreProvider() {
  return gProviderStarted.load(std::memory_order_acquire) ? gProviderFile.c_str() : "";
}

extern "C" __attribute__((visibility("default"))) bool Kvws2CoreOpen(int version, const PreloadSide* preload,
                                                                       CoreSide* core) {
  if (version != kCoreInterfaceVersion || preload == nullptr || core == nullptr) return false;
  gPreload = preload;
  // Before this start's first store: a product library loaded later opens the stores
  // through the same SQLite file layer. (The self-contained start has offered its own at
  // its loading already.)
  kv::OfferStoreFileLayer();
  const std::string preloadPath = PreloadPath();
  gPreloadPath = preloadPath;
  gPreloadBuild = BuildIdOf(preloadPath);
  kvcatalog::SetBaseProviderPath(preloadPath);
#ifdef KV_WS2_SELF_CONTAINED
  // The provider built in stands for the library beside it (its log, its folder).
  if (const auto slash = preloadPath.rfind('/'); slash != std::string::npos) {
    CModule::Instance().SetPath(preloadPath.substr(0, slash + 1) + kv::kProviderLibraryFile);
  }
#endif
  (void)kv::SetNoticeSinkIfUnset(NoticeToLog);
  core->start = Start;
  core->noteFallback = [](const char* line) { NoteFallback(line); };
  core->forkedDuringStart = [] { new (&gNoticeLock) std::mutex; };
  core->baseStartup = BaseStartupEntry;
  core->enumProtocols = WSCEnumProtocols;
  core->installProvider = WSCInstallProvider;
  core->deinstallProvider = WSCDeinstallProvider;
  core->writeProviderOrder = WSCWriteProviderOrder;
  core->getProviderPath = WSCGetProviderPath;
  core->enumNameSpaceProviders = WSAEnumNameSpaceProvidersA;
  core->installNameSpace = WSCInstallNameSpace;
  core->unInstallNameSpace = WSCUnInstallNameSpace;
  return true;
}
