/*
 * Carries out the provider's procedure table for the program's sockets. Each WSP entry point finds
 * the socket's context by the program's handle and either calls the next provider's table with the
 * lower socket, or hands the call to the CIPEnvmt layer stack, whose Bottom functions here end in
 * the same lower calls. MakeHandle pairs each new lower socket with a registered handle and a
 * context in the shared socket table. The catalog, behind its own mutex, chooses the next provider
 * for new sockets. Overlapped sends, receives, ioctls, AcceptEx and TransmitFile are queued as
 * records on the overlapped manager, and WSPCleanup undoes all this at the last clean-up.
 */
#include "WspProcedures.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "BottomProcedures.h"
#include "CAsyncWindow.h"
#include "CIPEnvmt.h"
#include "COverlappedManager.h"
#include "ProviderState.h"

namespace kvlsp {

namespace {

// Guards gCatalog alone; readers copy the shared pointer under it, so a catalog replaced by
// SetCatalog stays alive for any call still holding its copy.
std::mutex gCatalogLock;
std::shared_ptr<CProviderCatalog> gCatalog;

// On a miss the error is set to 10038 and an empty pointer comes back; on a hit the error is left
// untouched, so callers test only the pointer.
SocketContextPtr Lookup(SOCKET s, int* lpErrno) {
  auto ctx = Provider().sockets.Find(s);
  if (!ctx) *lpErrno = 10038;
  return ctx;
}

// A failing fcntl, as on a closed descriptor, counts as blocking. Only the catch paths of WSPRecv
// and WSPSend use it, to choose their error.
bool IsNonBlocking(SOCKET s) {
  int flags = ::fcntl(static_cast<int>(s), F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// The provider's handle for a new lower socket: the same descriptor, registered with
// the Winsock library under the provider's own catalog id. On failure the lower
// socket is closed again.
SOCKET MakeHandle(const std::shared_ptr<CNextProvider>& next, SOCKET lower, DWORD catalogId, bool nextIsBase,
                  int type, int noMemoryError, int* lpErrno) {
  int err = 0;
  SocketContextPtr ctx;
  // The context is made before the handle is registered, so running out of memory only has to
  // close the lower socket again.
  try {
    ctx = std::make_shared<CSocketContext>();
  } catch (const std::bad_alloc&) {
    next->table.lpWSPCloseSocket(lower, &err);
    *lpErrno = noMemoryError;
    return INVALID_SOCKET;
  }
  auto catalog = Catalog();
  // Without a catalog the handle is registered under id 0. The context's catalogId is the caller's
  // argument, not this id.
  DWORD own = catalog ? catalog->OwnCatalogId() : 0;
  SOCKET handle = Provider().upcalls.lpWPUModifyIFSHandle(own, lower, &err);
  if (handle == INVALID_SOCKET) {
    int closeErr = 0;
    next->table.lpWSPCloseSocket(lower, &closeErr);
    *lpErrno = err != 0 ? err : 10055;
    return INVALID_SOCKET;
  }
  ctx->provider = next;
  ctx->lowerSocket = lower;
  ctx->catalogId = catalogId;
  ctx->nextIsBase = nextIsBase;
  ctx->type = type;
  ctx->handle = handle;
  // The context is inserted only after every field is set, so a Find from another thread never
  // sees it half filled.
  Provider().sockets.Insert(ctx);
  return handle;
}

// Resets the program's event before an overlapped operation; false for a bad event.
bool ResetProgramEvent(WSAEVENT event) {
  // The event is a descriptor; 0 means the program gave none, which is not an error.
  if (event == 0) return true;
  int fd = static_cast<int>(event);
  // F_GETFD fails for a descriptor that is not open, which makes the event bad.
  if (::fcntl(fd, F_GETFD) < 0) return false;
  pollfd p{fd, POLLIN, 0};
  // Each read takes one 8-byte value; the zero-timeout poll stops the loop as soon as nothing is
  // readable, leaving the event unsignalled. A short read also ends it.
  while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
    uint64_t v;
    if (::read(fd, &v, sizeof v) != sizeof v) break;
  }
  return true;
}

// An overlapped call always returns SOCKET_ERROR: 997 in the error means the record was queued,
// anything else means it was not. The event is checked only when there is no completion routine.
template <typename Fill>
int SubmitOverlapped(const SocketContextPtr& ctx, uint32_t op, WSABUF* buffers, DWORD count,
                     WSAOVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, WSATHREADID* threadId,
                     int* lpErrno, Fill&& fill) {
  if (routine == nullptr && !ResetProgramEvent(overlapped->hEvent)) {
    *lpErrno = 87;
    return SOCKET_ERROR;
  }
  COverlappedManager* manager;
  {
    // The manager is fetched under the provider lock, the same lock WSPCleanup holds.
    std::lock_guard<std::recursive_mutex> l(Provider().lock);
    manager = COverlappedManager::Get();
  }
  if (manager == nullptr) {
    *lpErrno = 10055;
    return SOCKET_ERROR;
  }
  // InternalHigh is zeroed before Internal is published with release order, so a thread that reads
  // in-progress with acquire order also reads the zero byte count.
  __atomic_store_n(&overlapped->InternalHigh, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&overlapped->Internal, WSS_OPERATION_IN_PROGRESS, __ATOMIC_RELEASE);
  COverlappedRecord* r = manager->Take();
  if (r == nullptr) {
    *lpErrno = 10055;
    return SOCKET_ERROR;
  }
  r->op = op;
  r->handle = ctx->handle;
  r->context = ctx;
  r->lower = ctx->lowerSocket;
  if (threadId != nullptr) r->thread = *threadId;
  r->programOverlapped = overlapped;
  r->routine = routine;
  // Up to kInlineBuffers descriptors are copied into the record itself; more go to a heap vector.
  // With count 0, as for TransmitFile, AcceptEx and ioctls, nothing is copied and buffers points
  // at the empty inline array.
  if (count <= COverlappedRecord::kInlineBuffers) {
    for (DWORD i = 0; i < count; ++i) r->inlineBuffers[i] = buffers[i];
    r->buffers = r->inlineBuffers;
  } else {
    try {
      r->heapBuffers.assign(buffers, buffers + count);
    } catch (const std::bad_alloc&) {
      // The record goes back to the manager so a failed copy does not leak it.
      manager->Give(r);
      *lpErrno = 10055;
      return SOCKET_ERROR;
    }
    r->buffers = r->heapBuffers.data();
  }
  r->bufferCount = count;
  // The op-specific fields are filled before Queue, because once queued the record may be worked
  // on by another thread.
  fill(r);
  manager->Queue(r);
  *lpErrno = 997;
  return SOCKET_ERROR;
}

// --- the provider's extension functions ---

BOOL ProviderAcceptEx(SOCKET sListenSocket, SOCKET sAcceptSocket, void* lpOutputBuffer, DWORD dwReceiveDataLength,
                      DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength, DWORD* lpdwBytesReceived,
                      WSAOVERLAPPED* lpOverlapped) {
  // Extension functions have no error argument, so they report through errno; any exception out of
  // the layers becomes FALSE with 10022.
  CallGuard guard;
  try {
    return CIPEnvmt::Instance().AcceptEx(sListenSocket, sAcceptSocket, lpOutputBuffer, dwReceiveDataLength,
                                         dwLocalAddressLength, dwRemoteAddressLength, lpdwBytesReceived,
                                         lpOverlapped);
  } catch (...) {
    errno = 10022;
    return FALSE;
  }
}

BOOL ProviderTransmitFile(SOCKET hSocket, int hFile, DWORD nNumberOfBytesToWrite, DWORD nNumberOfBytesPerSend,
                          WSAOVERLAPPED* lpOverlapped, TRANSMIT_FILE_BUFFERS* lpTransmitBuffers, DWORD dwReserved) {
  CallGuard guard;
  int err = 0;
  auto ctx = Lookup(hSocket, &err);
  if (!ctx) {
    errno = err;
    return FALSE;
  }
  // The overlapped form queues a record without buffers; whatever happens it returns FALSE, with
  // 997 in errno when the record was queued.
  if (lpOverlapped != nullptr) {
    SubmitOverlapped(ctx, kOpTransmitFile, nullptr, 0, lpOverlapped, nullptr, nullptr, &err,
                     [&](COverlappedRecord* r) {
                       r->file = hFile;
                       r->bytesToWrite = nNumberOfBytesToWrite;
                       r->bytesPerSend = nNumberOfBytesPerSend;
                       r->transmitBuffers = lpTransmitBuffers;
                       r->reserved = dwReserved;
                     });
    errno = err;
    return FALSE;
  }
  // The lower function is the one PatchExtensionPointer stored; it stays null until the program
  // has fetched TransmitFile through SIO_GET_EXTENSION_FUNCTION_POINTER, which gives 10045.
  auto fn = ctx->provider->transmitFile.load();
  if (fn == nullptr) {
    errno = 10045;
    return FALSE;
  }
  // BlockingScope holds the lower provider for the duration of the blocking call;
  // WSPCancelBlockingCall forwards to what BlockingProvider returns.
  BlockingScope blocking(ctx->provider.get());
  return fn(ctx->lowerSocket, hFile, nNumberOfBytesToWrite, nNumberOfBytesPerSend, nullptr, lpTransmitBuffers,
            dwReserved);
}

// --- the procedure table ---

SOCKET WSPAccept(SOCKET s, sockaddr* addr, int* addrlen, LPCONDITIONPROC cond, DWORD_PTR data, int* lpErrno) {
  CallGuard guard;
  try {
    // Accepts go through the layer stack; any exception becomes INVALID_SOCKET with 10022.
    return CIPEnvmt::Instance().Accept(s, addr, addrlen, cond, data, lpErrno);
  } catch (...) {
    *lpErrno = 10022;
    return INVALID_SOCKET;
  }
}

// Resolves the next provider for calls that carry protocol info but no socket. No catalog gives
// 10091, a null info 10022, and a nonzero result from FindNextProvider is used as the error. When
// a base entry is found, the call gets a copy of that entry's info in place of the program's.
template <typename Call>
int WithNextProvider(WSAPROTOCOL_INFOW* info, int* lpErrno, Call&& call) {
  auto catalog = Catalog();
  if (catalog == nullptr || info == nullptr) {
    *lpErrno = catalog == nullptr ? 10091 : 10022;
    return SOCKET_ERROR;
  }
  std::shared_ptr<CNextProvider> next;
  const CProviderEntry* base = nullptr;
  if (int rc = catalog->FindNextProvider(*info, Provider().upcalls, next, &base)) {
    *lpErrno = rc;
    return SOCKET_ERROR;
  }
  WSAPROTOCOL_INFOW use = base ? base->info : *info;
  return call(*next, &use);
}

int WSPAddressToString(sockaddr* address, DWORD length, WSAPROTOCOL_INFOW* info, WCHAR* text, DWORD* textLength,
                       int* lpErrno) {
  CallGuard guard;
  return WithNextProvider(info, lpErrno, [&](CNextProvider& next, WSAPROTOCOL_INFOW* use) {
    return next.table.lpWSPAddressToString(address, length, use, text, textLength, lpErrno);
  });
}

int WSPStringToAddress(WCHAR* text, int family, WSAPROTOCOL_INFOW* info, sockaddr* address, int* length,
                       int* lpErrno) {
  CallGuard guard;
  return WithNextProvider(info, lpErrno, [&](CNextProvider& next, WSAPROTOCOL_INFOW* use) {
    return next.table.lpWSPStringToAddress(text, family, use, address, length, lpErrno);
  });
}

// The program's window, message and event mask are kept in the context; the lower provider is told
// to notify the provider's own window with kLowerNotice instead.
int WSPAsyncSelect(SOCKET s, HWND hWnd, UINT wMsg, long lEvent, int* lpErrno) {
  CallGuard guard;
  auto ctx = Lookup(s, lpErrno);
  if (!ctx) return SOCKET_ERROR;
  CAsyncWindow* window;
  {
    std::lock_guard<std::recursive_mutex> l(Provider().lock);
    window = CAsyncWindow::Get();
  }
  if (window == nullptr) {
    *lpErrno = 10055;
    return SOCKET_ERROR;
  }
  {
    std::lock_guard<std::mutex> l(ctx->lock);
    ctx->window = hWnd;
    ctx->message = wMsg;
    ctx->events = lEvent;
  }
  if (ctx->provider->table.lpWSPAsyncSelect(ctx->lowerSocket, window, CAsyncWindow::kLowerNotice, lEvent,
                                             lpErrno) == SOCKET_ERROR) {
    return SOCKET_ERROR;
  }
  // Only after the lower call succeeds is the window's re-notify value for the lower socket set to
  // 0 and providerWindow recorded; LeaveProvider and BottomCloseSocket read providerWindow.
  window->Post(CAsyncWindow::kSetRenotify, static_cast<WPARAM>(ctx->lowerSocket), 0);
  std::lock_guard<std::mutex> l(ctx->lock);
  ctx->providerWindow = window;
  return 0;
}

int WSPBind(SOCKET s, const sockaddr* name, int namelen, int* lpErrno) {
  CallGuard guard;
  auto ctx = Lookup(s, lpErrno);
  return ctx ? ctx->provider->table.lpWSPBind(ctx->lowerSocket, name, namelen, lpErrno) : SOCKET_ERROR;
}

int WSPCancelBlockingCall(int* lpErrno) {
  // No socket is given, so the call goes to whichever provider BlockingProvider names; with none,
  // 10022.
  CNextProvider* p = BlockingProvider();
  if (p == nullptr) {
    *lpErrno = 10022;
    return SOCKET_ERROR;
  }
  return p->table.lpWSPCancelBlockingCall(lpErrno);
}

// The lower close of one context at the last clean-up.
void CloseForCleanup(const SocketContextPtr& ctx) {
  int err = 0;
  // The lower close's error is ignored; clean-up goes on either way.
  ctx->provider->table.lpWSPCloseSocket(ctx->lowerSocket, &err);
}

int WSPCleanup(int* lpErrno) {
  ProviderState& p = Provider();
  std::lock_guard<std::recursive_mutex> l(p.lock);
  // startCount counts successful start-ups: a clean-up with none fails with 10093, and only the
  // one that brings it to 0 tears down.
  if (p.startCount == 0) {
    *lpErrno = 10093;
    return SOCKET_ERROR;
  }
  if (--p.startCount > 0) return 0;
  // The window goes first, so no notices reach sockets that are about to close.
  CAsyncWindow::Destroy();
  // Calls in progress leave first (bounded: a call blocked in a lower provider keeps
  // its context and next provider alive by reference).
  for (int i = 0; i < 200 && p.callsInProgress.load(std::memory_order_acquire) > 0; ++i) ::usleep(5000);
  // TakeAll empties the table before the lower closes, so lookups during the closes already miss.
  // The overlapped manager is destroyed after the sockets, then the catalog is released outside
  // its lock and the buffers last.
  for (const auto& ctx : p.sockets.TakeAll()) CloseForCleanup(ctx);
  COverlappedManager::Destroy();
  SetCatalog(nullptr);
  p.buffers.reset();
  return 0;
}

int WSPCloseSocket(SOCKET s, int* lpErrno) {
  CallGuard guard;
  try {
    // Closing goes through the layer stack; if a layer throws, the close is done directly by the
    // bottom function.
    return CIPEnvmt::Instance().CloseSocket(s, lpErrno);
  } catch (...) {
    // A failing layer does not keep the socket open.
    try {
      return BottomCloseSocket(s, lpErrno);
    } catch (...) {
      *lpErrno = 10022;
      return SOCKET_ERROR;
    }
  }
}

int WSPConnect(SOCKET s, const sockaddr* name, int namelen, WSABUF* callerData, WSABUF* calleeData, QOS* sqos,
               QOS* gqos, int* lpErrno) {
  CallGuard guard;
  try {
    // Any exception during connect is reported as 10061.
    return CIPEnvmt::Instance().Connect(s, name, namelen, callerData, calleeData, sqos, gqos, lpErrno);
  } catch (...) {
    *lpErrno = 10061;
    return SOCKET_ERROR;
  }
}

int WSPDuplicateSocket(SOCKET s, DWORD processId, WSAPROTOCOL_INFOW* info, int* lpErrno) {
  CallGuard guard;
  auto ctx = Lookup(s, lpErrno);
  if (!ctx) return SOCKET_ERROR;
  if (ctx->provider->table.lpWSPDuplicateSocket(ctx->lowerSocket, processId, info, lpErrno) == SOCKET_ERROR) {
    return SOCKET_ERROR;
  }
  auto catalog = Catalog();
  const CProviderEntry* entry = nullptr;
  // After the lower provider fills info, it is replaced by the catalog entry the socket was made
  // for, keeping only the reserved value the lower provider wrote. Without that entry the info
  // stays as the lower provider left it.
  if (catalog && info != nullptr && catalog->FindEntry(ctx->catalogId, &entry) == 0) {
    DWORD reserved = info->dwProviderReserved;
    *info = entry->info;
    info->dwProviderReserved = reserved;
  }
  return 0;
}

int WSPEnumNetworkEvents(SOCKET s, WSAEVENT event, WSANETWORKEVENTS* events, int* lpErrno) {
  CallGuard guard;
  auto ctx = Lookup(s, lpErrno);
  return ctx ? ctx->provider->table.lpWSPEnumNetworkEvents(ctx->lowerSocket, event, events, lpErrno)
             : SOCKET_ERROR;
}

int WSPEventSelect(SOCKET s, WSAEVENT event, long networkEvents, int* lpErrno) {
  CallGuard guard;
  auto ctx = Lookup(s, lpErrno);
  if (!ctx) return SOCKET_ERROR;
  {
    std::lock_guard<std::mutex> l(ctx->lock);
    // The event mask is recorded so LeaveProvider sees the socket as taking notices; the program's
    // event goes down unchanged.
    ctx->events = networkEvents;
  }
  return ctx->provider->table.lpWSPEventSelect(ctx->lowerSocket, event, networkEvents, lpErrno);
}

BOOL WSPGetOverlappedResult(SOCKET s, WSAOVERLAPPED* overlapped, DWORD* bytes, BOOL wait, DWORD* flags,
                            int* lpErrno) {
  CallGuard guard;
  // The socket is not used; the result is found from the overlapped structure alone.
  return GetOverlappedResult(overlapped, bytes, wait, flags, lpErrno);
}

int WSPGetPeerName(SOCKET s, sockaddr* name, int* namelen, int* lpErrno) {
  CallGuard guard;
  auto ctx = Lookup(s, lpErrno);
  return ctx ? ctx->provider->table.lpWSPGetPeerName(ctx->lowerSocket, name, namelen, lpErrno) : SOCKET_ERROR;
}

int WSPGetSockName(SOCKET s, sockaddr* name, int* namelen, int* lpErrno) {
  CallGuard guard;
  auto ctx = Lookup(s, lpErrno);
  return ctx ? ctx->provider->table.lpWSPGetSockName(ctx->lowerSocket, name, namelen, lpErrno) : SOCKET_ERROR;
}

int WSPGetSockOpt(SOCKET s, int level, int optname, char* optval, int* optlen, int* lpErrno) {
  CallGuard guard;
  auto ctx = Lookup(s, lpErrno);
  return ctx ? ctx->provider->table.lpWSPGetSockOpt(ctx->lowerSocket, level, optname, optval, optlen, lpErrno)
             : SOCKET_ERROR;
}

BOOL WSPGetQOSByName(SOCKET s, WSABUF* name, QOS* qos, int* lpErrno) {
  CallGuard guard;
  auto ctx = Lookup(s, lpErrno);
  return ctx ? ctx->provider->table.lpWSPGetQOSByName(ctx->lowerSocket, name, qos, lpErrno) : FALSE;
}

// The answer to SIO_KV_LEAVE_PROVIDER: a socket that no layer holds, whose next
// provider is its chain's base and for which the provider posts no notices, leaves.
int LeaveProvider(SOCKET s, void* out, DWORD outlen, DWORD* ret, int* lpErrno) {
  // The answer is a DWORD, 1 when the socket left and 0 when it stays; an output of fewer than
  // four bytes gives 10014.
  if (out == nullptr || outlen < sizeof(DWORD)) {
    *lpErrno = 10014;
    return SOCKET_ERROR;
  }
  auto ctx = Lookup(s, lpErrno);
  if (!ctx) return SOCKET_ERROR;
  bool notices;
  {
    std::lock_guard<std::mutex> l(ctx->lock);
    notices = ctx->window != nullptr || ctx->message != 0 || ctx->events != 0 || ctx->providerWindow != nullptr;
  }
  DWORD left = 0;
  CIPEnvmt& env = CIPEnvmt::Instance();
  // Example: after WSPEventSelect with a nonzero mask, events is nonzero, so the answer is 0. A
  // leaving socket is dropped from the layers and the table, but its lower socket is not closed,
  // and the provider no longer knows the handle.
  if (ctx->nextIsBase && !notices && !env.HoldsSocket(s)) {
    env.ForgetSocket(s);
    Provider().sockets.Remove(ctx);
    left = 1;
  }
  std::memcpy(out, &left, sizeof left);
  if (ret != nullptr) *ret = sizeof left;
  return 0;
}

int WSPIoctl(SOCKET s, DWORD code, void* in, DWORD inlen, void* out, DWORD outlen, DWORD* ret, WSAOVERLAPPED* ov,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* lpErrno) {
  CallGuard guard;
  try {
    // Only the synchronous form is answered here; an overlapped SIO_KV_LEAVE_PROVIDER goes to the
    // layers like any other code.
    if (code == SIO_KV_LEAVE_PROVIDER && ov == nullptr) return LeaveProvider(s, out, outlen, ret, lpErrno);
    return CIPEnvmt::Instance().Ioctl(s, code, in, inlen, out, outlen, ret, ov, cr, t, lpErrno);
  } catch (...) {
    *lpErrno = 10022;
    return SOCKET_ERROR;
  }
}

SOCKET WSPJoinLeaf(SOCKET s, const sockaddr* name, int namelen, WSABUF* callerData, WSABUF* calleeData, QOS* sqos,
                   QOS* gqos, DWORD flags, int* lpErrno) {
  CallGuard guard;
  auto ctx = Lookup(s, lpErrno);
  if (!ctx) return INVALID_SOCKET;
  SOCKET lower = ctx->provider->table.lpWSPJoinLeaf(ctx->lowerSocket, name, namelen, callerData, calleeData, sqos,
                                                    gqos, flags, lpErrno);
  if (lower == INVALID_SOCKET) return INVALID_SOCKET;
  // When the lower provider gives back the same socket, the program keeps its own handle; a new
  // lower socket gets a new handle and context with the parent's provider, catalog id, base flag
  // and type.
  if (lower == ctx->lowerSocket) return s;
  return MakeHandle(ctx->provider, lower, ctx->catalogId, ctx->nextIsBase, ctx->type, 10055, lpErrno);
}

int WSPListen(SOCKET s, int backlog, int* lpErrno) {
  CallGuard guard;
  try {
    return CIPEnvmt::Instance().Listen(s, backlog, lpErrno);
  } catch (...) {
    *lpErrno = 10022;
    return SOCKET_ERROR;
  }
}

int WSPRecv(SOCKET s, WSABUF* b, DWORD n, DWORD* got, DWORD* flags, WSAOVERLAPPED* ov,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* lpErrno) {
  CallGuard guard;
  try {
    return CIPEnvmt::Instance().Recv(s, b, n, got, flags, ov, cr, t, lpErrno);
  } catch (...) {
    // A blocking program would spin on "would block".
    *lpErrno = IsNonBlocking(s) ? 10035 : 10053;
    return SOCKET_ERROR;
  }
}

int WSPRecvDisconnect(SOCKET s, WSABUF* data, int* lpErrno) {
  CallGuard guard;
  auto ctx = Lookup(s, lpErrno);
  return ctx ? ctx->provider->table.lpWSPRecvDisconnect(ctx->lowerSocket, data, lpErrno) : SOCKET_ERROR;
}

int WSPRecvFrom(SOCKET s, WSABUF* b, DWORD n, DWORD* got, DWORD* flags, sockaddr* from, int* fromlen,
                WSAOVERLAPPED* ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* lpErrno) {
  CallGuard guard;
  try {
    // Unlike receive and send, any exception here gives 10022, whatever the blocking mode.
    return CIPEnvmt::Instance().RecvFrom(s, b, n, got, flags, from, fromlen, ov, cr, t, lpErrno);
  } catch (...) {
    *lpErrno = 10022;
    return SOCKET_ERROR;
  }
}

// Copies a select set into lower handles; 10055 for more than 64, 10038 for an
// unknown socket.
int TranslateSet(const WSAFD_SET* set, WSAFD_SET& lower, std::vector<std::pair<SOCKET, SOCKET>>& map) {
  lower.fd_count = 0;
  if (set == nullptr) return 0;
  // Example: a set of 65 fails with 10055 before any lookup. On a failure the lower set is left
  // partly filled, but the caller returns at once.
  if (set->fd_count > kFdSetSize) return 10055;
  for (unsigned i = 0; i < set->fd_count; ++i) {
    auto ctx = Provider().sockets.Find(set->fd_array[i]);
    if (!ctx) return 10038;
    lower.fd_array[lower.fd_count++] = ctx->lowerSocket;
    // Each pair is lower socket then program handle; RewriteSet searches them to map the answer
    // back.
    map.emplace_back(ctx->lowerSocket, set->fd_array[i]);
  }
  return 0;
}

// Rebuilds the program's set in the lower set's order. Example: program {h1, h2} sent as {l1, l2};
// if the lower select leaves {l2}, the program set becomes {h2}. A lower socket missing from the
// map is dropped.
void RewriteSet(WSAFD_SET* set, const WSAFD_SET& lower, const std::vector<std::pair<SOCKET, SOCKET>>& map) {
  if (set == nullptr) return;
  set->fd_count = 0;
  for (unsigned i = 0; i < lower.fd_count && i < kFdSetSize; ++i) {
    for (const auto& [low, handle] : map) {
      if (low == lower.fd_array[i]) {
        set->fd_array[set->fd_count++] = handle;
        break;
      }
    }
  }
}

int WSPSelect(int nfds, WSAFD_SET* readfds, WSAFD_SET* writefds, WSAFD_SET* exceptfds, const timeval* timeout,
              int* lpErrno) {
  CallGuard guard;
  SOCKET first = INVALID_SOCKET;
  // The first socket of the first non-empty set picks the lower provider for every set; if all
  // sets are empty or null, the call fails with 10022.
  for (WSAFD_SET* set : {readfds, writefds, exceptfds}) {
    if (set != nullptr && set->fd_count > 0) {
      first = set->fd_array[0];
      break;
    }
  }
  if (first == INVALID_SOCKET) {
    *lpErrno = 10022;
    return SOCKET_ERROR;
  }
  auto ctx = Lookup(first, lpErrno);
  if (!ctx) return SOCKET_ERROR;
  WSAFD_SET lr{}, lw{}, le{};
  std::vector<std::pair<SOCKET, SOCKET>> map;
  try {
    // Room for three full sets is reserved here, so the pushes in TranslateSet fit without
    // allocating.
    map.reserve(3 * kFdSetSize);
  } catch (const std::bad_alloc&) {
    *lpErrno = 10055;
    return SOCKET_ERROR;
  }
  for (auto [set, lower] : {std::pair{readfds, &lr}, std::pair{writefds, &lw}, std::pair{exceptfds, &le}}) {
    if (int rc = TranslateSet(set, *lower, map)) {
      *lpErrno = rc;
      return SOCKET_ERROR;
    }
  }
  int rc;
  {
    BlockingScope blocking(ctx->provider.get());
    // A null program set stays null below; nfds and timeout pass unchanged. On a lower error the
    // program's sets are left as they came.
    rc = ctx->provider->table.lpWSPSelect(nfds, readfds ? &lr : nullptr, writefds ? &lw : nullptr,
                                          exceptfds ? &le : nullptr, timeout, lpErrno);
  }
  if (rc == SOCKET_ERROR) return rc;
  RewriteSet(readfds, lr, map);
  RewriteSet(writefds, lw, map);
  RewriteSet(exceptfds, le, map);
  return rc;
}

int WSPSend(SOCKET s, WSABUF* b, DWORD n, DWORD* sent, DWORD flags, WSAOVERLAPPED* ov,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* lpErrno) {
  CallGuard guard;
  try {
    return CIPEnvmt::Instance().Send(s, b, n, sent, flags, ov, cr, t, lpErrno);
  } catch (...) {
    *lpErrno = IsNonBlocking(s) ? 10035 : 10053;
    return SOCKET_ERROR;
  }
}

int WSPSendDisconnect(SOCKET s, WSABUF* data, int* lpErrno) {
  CallGuard guard;
  auto ctx = Lookup(s, lpErrno);
  return ctx ? ctx->provider->table.lpWSPSendDisconnect(ctx->lowerSocket, data, lpErrno) : SOCKET_ERROR;
}

int WSPSendTo(SOCKET s, WSABUF* b, DWORD n, DWORD* sent, DWORD flags, const sockaddr* to, int tolen,
              WSAOVERLAPPED* ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* lpErrno) {
  CallGuard guard;
  try {
    return CIPEnvmt::Instance().SendTo(s, b, n, sent, flags, to, tolen, ov, cr, t, lpErrno);
  } catch (...) {
    *lpErrno = 10022;
    return SOCKET_ERROR;
  }
}

int WSPSetSockOpt(SOCKET s, int level, int optname, const char* optval, int optlen, int* lpErrno) {
  CallGuard guard;
  auto ctx = Lookup(s, lpErrno);
  if (!ctx) return SOCKET_ERROR;
  // This option's value is the listening socket's handle, which the lower provider would not know,
  // so it is swapped for the listener's lower socket. A value shorter than a SOCKET gives 10014,
  // an unknown listener 10038.
  if (level == SOL_SOCKET_WINSOCK && optname == SO_UPDATE_ACCEPT_CONTEXT) {
    if (optval == nullptr || optlen < static_cast<int>(sizeof(SOCKET))) {
      *lpErrno = 10014;
      return SOCKET_ERROR;
    }
    SOCKET listener;
    std::memcpy(&listener, optval, sizeof listener);
    auto lctx = Lookup(listener, lpErrno);
    if (!lctx) return SOCKET_ERROR;
    SOCKET lower = lctx->lowerSocket;
    return ctx->provider->table.lpWSPSetSockOpt(ctx->lowerSocket, level, optname,
                                                reinterpret_cast<const char*>(&lower), sizeof lower, lpErrno);
  }
  return ctx->provider->table.lpWSPSetSockOpt(ctx->lowerSocket, level, optname, optval, optlen, lpErrno);
}

int WSPShutdown(SOCKET s, int how, int* lpErrno) {
  CallGuard guard;
  auto ctx = Lookup(s, lpErrno);
  return ctx ? ctx->provider->table.lpWSPShutdown(ctx->lowerSocket, how, lpErrno) : SOCKET_ERROR;
}

SOCKET WSPSocket(int af, int type, int protocol, WSAPROTOCOL_INFOW* info, GROUP g, DWORD dwFlags, int* lpErrno) {
  CallGuard guard;
  try {
    auto catalog = Catalog();
    if (catalog == nullptr || info == nullptr) {
      *lpErrno = catalog == nullptr ? 10091 : 10022;
      return INVALID_SOCKET;
    }
    std::shared_ptr<CNextProvider> next;
    const CProviderEntry* base = nullptr;
    if (int rc = catalog->FindNextProvider(*info, Provider().upcalls, next, &base)) {
      *lpErrno = rc;
      return INVALID_SOCKET;
    }
    // With a base entry the lower provider gets that entry's info, but the program's
    // dwProviderReserved is kept.
    WSAPROTOCOL_INFOW use = *info;
    if (base != nullptr) {
      use = base->info;
      use.dwProviderReserved = info->dwProviderReserved;
    }
    // The lower socket is always asked for with WSA_FLAG_OVERLAPPED, whatever flags the program
    // passed.
    SOCKET lower = next->table.lpWSPSocket(af, type, protocol, &use, g, dwFlags | WSA_FLAG_OVERLAPPED, lpErrno);
    if (lower == INVALID_SOCKET) return INVALID_SOCKET;
    // The context keeps the program's entry id and the low four bits of the type: a type of 1 with
    // higher flag bits set is stored as 1.
    return MakeHandle(next, lower, info->dwCatalogEntryId, base != nullptr, type & 0xF, 10055, lpErrno);
  } catch (...) {
    *lpErrno = 10055;
    return INVALID_SOCKET;
  }
}

}  // namespace

// Null before a catalog is set and after the last clean-up.
std::shared_ptr<CProviderCatalog> Catalog() {
  std::lock_guard<std::mutex> l(gCatalogLock);
  return gCatalog;
}

void SetCatalog(std::shared_ptr<CProviderCatalog> catalog) {
  std::shared_ptr<CProviderCatalog> old;
  {
    std::lock_guard<std::mutex> l(gCatalogLock);
    old = std::move(gCatalog);
    gCatalog = std::move(catalog);
  }
  // `old` goes here, outside the lock: releasing next providers runs their clean-up.
}

// The prepare handler takes the locks in this order; the parent handler frees them in reverse.
void RegisterForkHandlers() {
  // The order the provider takes them in: start-up lock, catalog, socket table, then the
  // layer stack (held only while a call picks its top layer). The environment is made
  // here so that the handlers never create it.
  CIPEnvmt::Instance();
  pthread_atfork(
      [] {
        Provider().lock.lock();
        gCatalogLock.lock();
        // gCatalogLock is held through the fork, so the parent and child handlers see the same
        // gCatalog the prepare handler locked.
        if (gCatalog) gCatalog->LockForFork();
        Provider().sockets.LockForFork();
        CIPEnvmt::Instance().LockForFork();
      },
      [] {
        CIPEnvmt::Instance().UnlockAfterFork();
        Provider().sockets.UnlockAfterFork();
        if (gCatalog) gCatalog->UnlockAfterFork();
        gCatalogLock.unlock();
        Provider().lock.unlock();
      },
      [] {
        // Locks that record their owner's thread id are made afresh in the child.
        CIPEnvmt::Instance().UnlockAfterFork();
        // The socket table and the provider's recursive mutex are rebuilt rather than unlocked in
        // the child.
        Provider().sockets.ResetInChild();
        if (gCatalog) gCatalog->UnlockAfterFork();
        gCatalogLock.unlock();
        new (&Provider().lock) std::recursive_mutex();
      });
}

int PatchExtensionPointer(CNextProvider* next, void* inBuffer, DWORD inLength, void* outBuffer, DWORD outLength) {
  // The input must hold a GUID and the output a pointer, which the lower ioctl has already filled
  // with its function; otherwise 10045.
  if (inBuffer == nullptr || inLength < sizeof(GUID) || outBuffer == nullptr || outLength < sizeof(void*)) {
    return 10045;
  }
  GUID id;
  std::memcpy(&id, inBuffer, sizeof id);
  void* lowerFn;
  std::memcpy(&lowerFn, outBuffer, sizeof lowerFn);
  void* mine = nullptr;
  // For TransmitFile and AcceptEx the lower function is kept on the next provider, and the program
  // receives the provider's own wrapper instead.
  if (id == WSAID_TRANSMITFILE) {
    next->transmitFile.store(reinterpret_cast<LPFN_TRANSMITFILE>(lowerFn));
    mine = reinterpret_cast<void*>(&ProviderTransmitFile);
  } else if (id == WSAID_ACCEPTEX) {
    next->acceptEx.store(reinterpret_cast<LPFN_ACCEPTEX>(lowerFn));
    mine = reinterpret_cast<void*>(&ProviderAcceptEx);
  } else if (id == WSAID_GETACCEPTEXSOCKADDRS) {
    // The lower GetAcceptExSockaddrs pointer is left in the output as it is.
    return 0;
  } else {
    // Any other GUID gives 10045, which BottomIoctl turns into a failed call although the lower
    // ioctl succeeded.
    return 10045;
  }
  std::memcpy(outBuffer, &mine, sizeof mine);
  return 0;
}

// Every entry is pointed at a function in this file; the table is filled in place.
void FillProcedureTable(WSPPROC_TABLE* t) {
  t->lpWSPAccept = WSPAccept;
  t->lpWSPAddressToString = WSPAddressToString;
  t->lpWSPAsyncSelect = WSPAsyncSelect;
  t->lpWSPBind = WSPBind;
  t->lpWSPCancelBlockingCall = WSPCancelBlockingCall;
  t->lpWSPCleanup = WSPCleanup;
  t->lpWSPCloseSocket = WSPCloseSocket;
  t->lpWSPConnect = WSPConnect;
  t->lpWSPDuplicateSocket = WSPDuplicateSocket;
  t->lpWSPEnumNetworkEvents = WSPEnumNetworkEvents;
  t->lpWSPEventSelect = WSPEventSelect;
  t->lpWSPGetOverlappedResult = WSPGetOverlappedResult;
  t->lpWSPGetPeerName = WSPGetPeerName;
  t->lpWSPGetSockName = WSPGetSockName;
  t->lpWSPGetSockOpt = WSPGetSockOpt;
  t->lpWSPGetQOSByName = WSPGetQOSByName;
  t->lpWSPIoctl = WSPIoctl;
  t->lpWSPJoinLeaf = WSPJoinLeaf;
  t->lpWSPListen = WSPListen;
  t->lpWSPRecv = WSPRecv;
  t->lpWSPRecvDisconnect = WSPRecvDisconnect;
  t->lpWSPRecvFrom = WSPRecvFrom;
  t->lpWSPSelect = WSPSelect;
  t->lpWSPSend = WSPSend;
  t->lpWSPSendDisconnect = WSPSendDisconnect;
  t->lpWSPSendTo = WSPSendTo;
  t->lpWSPSetSockOpt = WSPSetSockOpt;
  t->lpWSPShutdown = WSPShutdown;
  t->lpWSPSocket = WSPSocket;
  t->lpWSPStringToAddress = WSPStringToAddress;
}

// --- the bottom layer's work ---

int BottomConnect(SOCKET s, const sockaddr* name, int namelen, WSABUF* callerData, WSABUF* calleeData, QOS* sqos,
                  QOS* gqos, int* lpErrno) {
  auto ctx = Lookup(s, lpErrno);
  if (!ctx) return SOCKET_ERROR;
  // Connect may block in the lower provider, so it runs inside BlockingScope, as do the other
  // blocking bottom calls.
  BlockingScope blocking(ctx->provider.get());
  return ctx->provider->table.lpWSPConnect(ctx->lowerSocket, name, namelen, callerData, calleeData, sqos, gqos,
                                           lpErrno);
}

int BottomSend(SOCKET s, WSABUF* b, DWORD n, DWORD* sent, DWORD flags, WSAOVERLAPPED* ov,
               LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* lpErrno) {
  auto ctx = Lookup(s, lpErrno);
  if (!ctx) return SOCKET_ERROR;
  if (ov != nullptr) {
    // The overlapped form keeps only the flags beyond the common fields.
    return SubmitOverlapped(ctx, kOpSend, b, n, ov, cr, t, lpErrno, [&](COverlappedRecord* r) { r->flags = flags; });
  }
  WSABUF* lower = nullptr;
  DWORD lowerCount = 0;
  // The synchronous send passes the buffers AllocBuffer produces, not the program's own.
  Provider().buffers->AllocBuffer(b, n, &lower, &lowerCount);
  BlockingScope blocking(ctx->provider.get());
  return ctx->provider->table.lpWSPSend(ctx->lowerSocket, lower, lowerCount, sent, flags, nullptr, nullptr, t,
                                        lpErrno);
}

int BottomRecv(SOCKET s, WSABUF* b, DWORD n, DWORD* got, DWORD* flags, WSAOVERLAPPED* ov,
               LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* lpErrno) {
  auto ctx = Lookup(s, lpErrno);
  if (!ctx) return SOCKET_ERROR;
  if (ov != nullptr) {
    return SubmitOverlapped(ctx, kOpRecv, b, n, ov, cr, t, lpErrno,
                            [&](COverlappedRecord* r) { r->flags = flags ? *flags : 0; });
  }
  BlockingScope blocking(ctx->provider.get());
  return ctx->provider->table.lpWSPRecv(ctx->lowerSocket, b, n, got, flags, nullptr, nullptr, t, lpErrno);
}

int BottomSendTo(SOCKET s, WSABUF* b, DWORD n, DWORD* sent, DWORD flags, const sockaddr* to, int tolen,
                 WSAOVERLAPPED* ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* lpErrno) {
  auto ctx = Lookup(s, lpErrno);
  if (!ctx) return SOCKET_ERROR;
  if (ov != nullptr) {
    return SubmitOverlapped(ctx, kOpSendTo, b, n, ov, cr, t, lpErrno, [&](COverlappedRecord* r) {
      r->flags = flags;
      // The destination is kept as the program's pointer and length, not as a copy of the address.
      r->to = to;
      r->toLength = tolen;
    });
  }
  BlockingScope blocking(ctx->provider.get());
  return ctx->provider->table.lpWSPSendTo(ctx->lowerSocket, b, n, sent, flags, to, tolen, nullptr, nullptr, t,
                                          lpErrno);
}

int BottomRecvFrom(SOCKET s, WSABUF* b, DWORD n, DWORD* got, DWORD* flags, sockaddr* from, int* fromlen,
                   WSAOVERLAPPED* ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* lpErrno) {
  auto ctx = Lookup(s, lpErrno);
  if (!ctx) return SOCKET_ERROR;
  if (ov != nullptr) {
    return SubmitOverlapped(ctx, kOpRecvFrom, b, n, ov, cr, t, lpErrno, [&](COverlappedRecord* r) {
      r->flags = flags ? *flags : 0;
      // The source address is kept as the program's pointer and length.
      r->from = from;
      r->fromLength = fromlen;
    });
  }
  BlockingScope blocking(ctx->provider.get());
  return ctx->provider->table.lpWSPRecvFrom(ctx->lowerSocket, b, n, got, flags, from, fromlen, nullptr, nullptr, t,
                                            lpErrno);
}

int BottomListen(SOCKET s, int backlog, int* lpErrno) {
  auto ctx = Lookup(s, lpErrno);
  return ctx ? ctx->provider->table.lpWSPListen(ctx->lowerSocket, backlog, lpErrno) : SOCKET_ERROR;
}

SOCKET BottomAccept(SOCKET s, sockaddr* addr, int* addrlen, LPCONDITIONPROC cond, DWORD_PTR data, int* lpErrno) {
  auto ctx = Lookup(s, lpErrno);
  if (!ctx) return INVALID_SOCKET;
  SOCKET lower;
  {
    // The blocking scope ends before MakeHandle, which does not call into the lower provider's
    // accept.
    BlockingScope blocking(ctx->provider.get());
    lower = ctx->provider->table.lpWSPAccept(ctx->lowerSocket, addr, addrlen, cond, data, lpErrno);
  }
  if (lower == INVALID_SOCKET) return INVALID_SOCKET;
  // The accepted socket takes the listener's provider, catalog id, base flag and type.
  return MakeHandle(ctx->provider, lower, ctx->catalogId, ctx->nextIsBase, ctx->type, 10055, lpErrno);
}

BOOL BottomAcceptEx(SOCKET listener, SOCKET acceptor, void* out, DWORD receiveLength, DWORD localLength,
                    DWORD remoteLength, DWORD* received, WSAOVERLAPPED* ov) {
  int err = 0;
  auto lctx = Lookup(listener, &err);
  // The acceptor is looked up only when the listener is known, so errno carries the first miss.
  auto actx = lctx ? Lookup(acceptor, &err) : nullptr;
  if (!lctx || !actx) {
    errno = err;
    return FALSE;
  }
  if (ov != nullptr) {
    // The record belongs to the listener's context and stores the acceptor's lower socket.
    SubmitOverlapped(lctx, kOpAcceptEx, nullptr, 0, ov, nullptr, nullptr, &err, [&](COverlappedRecord* r) {
      r->acceptSocket = actx->lowerSocket;
      r->outBuffer = out;
      r->receiveLength = receiveLength;
      r->localLength = localLength;
      r->remoteLength = remoteLength;
    });
    errno = err;
    return FALSE;
  }
  // Null until the program fetched AcceptEx through the extension ioctl, which gives 10045.
  auto fn = lctx->provider->acceptEx.load();
  if (fn == nullptr) {
    errno = 10045;
    return FALSE;
  }
  BlockingScope blocking(lctx->provider.get());
  return fn(lctx->lowerSocket, actx->lowerSocket, out, receiveLength, localLength, remoteLength, received, nullptr);
}

int BottomCloseSocket(SOCKET s, int* lpErrno) {
  auto ctx = Lookup(s, lpErrno);
  if (!ctx) return SOCKET_ERROR;
  // The next provider closes its socket; when that fails the socket stays as it was,
  // so the program may try again.
  if (ctx->provider->table.lpWSPCloseSocket(ctx->lowerSocket, lpErrno) == SOCKET_ERROR) return SOCKET_ERROR;
  // The context leaves the table only after the lower close succeeds.
  Provider().sockets.Remove(ctx);
  HWND window;
  {
    std::lock_guard<std::mutex> l(ctx->lock);
    window = ctx->providerWindow;
  }
  // When the socket used WSPAsyncSelect, the window's re-notify value for its lower socket is set
  // to 0.
  if (window != nullptr) {
    static_cast<CAsyncWindow*>(window)->Post(CAsyncWindow::kSetRenotify, static_cast<WPARAM>(ctx->lowerSocket), 0);
  }
  return 0;
}

int BottomIoctl(SOCKET s, DWORD code, void* in, DWORD inlen, void* out, DWORD outlen, DWORD* ret, WSAOVERLAPPED* ov,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE cr, WSATHREADID* t, int* lpErrno) {
  auto ctx = Lookup(s, lpErrno);
  if (!ctx) return SOCKET_ERROR;
  if (ov != nullptr) {
    return SubmitOverlapped(ctx, kOpIoctl, nullptr, 0, ov, cr, t, lpErrno, [&](COverlappedRecord* r) {
      r->controlCode = code;
      r->inBuffer = in;
      r->inLength = inlen;
      r->outBuffer = out;
      r->outLength = outlen;
    });
  }
  int rc;
  {
    BlockingScope blocking(ctx->provider.get());
    rc = ctx->provider->table.lpWSPIoctl(ctx->lowerSocket, code, in, inlen, out, outlen, ret, nullptr, nullptr, t,
                                         lpErrno);
  }
  // After a successful extension ioctl the returned pointer is swapped for the provider's own
  // wrapper; if that fails, the whole call fails with its error.
  if (rc == 0 && code == SIO_GET_EXTENSION_FUNCTION_POINTER) {
    if (int err = PatchExtensionPointer(ctx->provider.get(), in, inlen, out, outlen)) {
      *lpErrno = err;
      return SOCKET_ERROR;
    }
  }
  return rc;
}

}  // namespace kvlsp
