/*
 * Wraps one descriptor per Socket over the kv::net calls. Failures become either a false or
 * negative result, with the code set through WSASetLastError, or a ThrowIssue exception, as
 * IsSoftError decides. Every close through CloseHandle, Accept's refusals or NoteClosed raises one
 * process-wide counter. Accept keeps a connection only when its peer address is one of this
 * machine's interfaces and the program behind it runs under this process's effective user id; a
 * refused one is drained, answered and closed. Select merges the read, write and error sets into
 * one poll with a zero time-out and writes the results back into each set.
 */
#include "sockets/Socket.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "Engine/ActivityClock.h"
#include "platform/Clock.h"
#include "platform/SocketOwner.h"
#include "platform/WinsockErrors.h"
#include "sockets/SocketPseudo.h"
#include "sockets/SocketSet.h"
#include "system/Log.h"
#include "system/Winsys.h"

namespace {

std::atomic<uint64_t> g_closed_count{0};

// This machine's interface addresses, gathered once and again after a miss.
class LocalInterfaces {
 public:
  // A failed first scan refuses every address. A miss triggers one rescan, so an interface that
  // appeared after the last scan is still found, at the cost of a scan per miss.
  bool Contains(uint32_t address) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!scanned_ && !ScanLocked()) return false;
    if (Has(address)) return true;
    return ScanLocked() && Has(address);
  }

 private:
  bool Has(uint32_t address) const { return std::find(list_.begin(), list_.end(), address) != list_.end(); }
  bool ScanLocked() {
    Log::Get().Print(10, "Scanning Interfaces . . .\n\n");
    auto list = kv::net::InterfaceAddresses();
    if (!list) {
      // A failed scan clears the list and marks it unscanned, so the next call scans again.
      scanned_ = false;
      list_.clear();
      return false;
    }
    list_ = std::move(*list);
    scanned_ = true;
    return true;
  }

  std::mutex mu_;
  bool scanned_ = false;
  std::vector<uint32_t> list_;
};

LocalInterfaces& Interfaces() {
  // The function-local static is built on first use; the mutex inside it serialises scans across
  // threads.
  static LocalInterfaces interfaces;
  return interfaces;
}

// Gives 0 for a success, so the result can be passed to WSASetLastError on either path.
int CodeOf(const std::error_code& ec) { return ec ? ec.value() : 0; }

}  // namespace

Socket::Socket() = default;

Socket::~Socket() {
  // Closes without a reset; a handle given away by ReleaseHandle is negative here and is left
  // alone.
  if (handle_ >= 0) CloseHandle(false);
}

uint64_t Socket::ClosedCount() { return g_closed_count; }

void Socket::NoteClosed() { ++g_closed_count; }

int Socket::ReleaseHandle() {
  int handle = handle_;
  // The descriptor is not counted here; whoever closes it calls NoteClosed.
  handle_ = kv::net::kInvalidSocket;
  return handle;
}

void Socket::CloseHandle(bool reset) {
  if (handle_ < 0) return;
  if (reset) {
    (void)kv::net::CloseWithReset(handle_);
  } else {
    (void)kv::net::Close(handle_);
  }
  handle_ = kv::net::kInvalidSocket;
  // Counted only when a descriptor was open, so repeated closes do not move ClosedCount.
  ++g_closed_count;
}

bool Socket::IsSoftError(int code) {
  switch (code) {
    case 0:
    case 10024:
    case 10035:
    case 10050:
    case 10051:
    case 10052:
    case 10053:
    case 10054:
    case 10055:
    case 10057:
    case 10060:
    case 10061:
    case 10064:
    case 10065:
    case 11002:
    case 11003:
      return true;
    default:
      return false;
  }
}

void Socket::Create(bool ipv6) {
  Log::Get().Print(10, "(%d).Create()\n", handle_);
  // An open handle is closed (and counted) first, so calling Create on a used object replaces its
  // descriptor.
  if (handle_ >= 0) CloseHandle(false);
  auto s = ipv6 ? kv::net::CreateTcpSocket6() : kv::net::CreateTcpSocket();  // already non-blocking
  if (!s) {
    WSASetLastError(CodeOf(s.error()));
    throw ThrowIssue(1, "Socket", 30);
  }
  handle_ = *s;
}

int Socket::TryListen(uint16_t port, uint32_t address) {
  Create();
  (void)kv::net::SetReuseAddress(handle_);
  if (auto ec = kv::net::Bind(handle_, {address, port})) {
    WSASetLastError(ec.value());
    CloseHandle(false);
    // -1 and -2 tell a bind failure from a listen failure; the Winsock code stays readable.
    return -1;
  }
  if (auto ec = kv::net::Listen(handle_, 0)) {
    WSASetLastError(ec.value());
    CloseHandle(false);
    return -2;
  }
  return 0;
}

void Socket::Listen(uint16_t port, uint32_t address) {
  Log::Get().Print(10, "(%d).Listen(%d)\n", handle_, port);
  Create();
  // Lets a restarted proxy listen at once while old connections sit in TIME_WAIT.
  (void)kv::net::SetReuseAddress(handle_);
  // Cleared before the bind so that ListenError reports only this call.
  listen_error_ = 0;
  if (auto ec = kv::net::Bind(handle_, {address, port})) {
    WSASetLastError(ec.value());
    listen_error_ = ec.value();
    CloseHandle(false);
    throw ThrowIssue(1, "Socket", 120);
  }
  if (kv::net::Listen(handle_, 0)) {
    // Only the listen is retried, once, after kListenRetryMs; the bind is kept.
    kv::Sleep(kListenRetryMs);
    if (auto ec = kv::net::Listen(handle_, 0)) {
      WSASetLastError(ec.value());
      listen_error_ = ec.value();
      CloseHandle(false);
      throw ThrowIssue(1, "Socket", 131);
    }
  }
}

bool Socket::Accept(Socket& into) {
  Log::Get().Print(10, "(%d).Accept()\n", handle_);
  auto got = kv::net::Accept(handle_);
  if (!got) {
    int code = CodeOf(got.error());
    WSASetLastError(code);
    // A client that connected and reset at once, nothing waiting, or no descriptors
    // left: the listener stays, the pass goes on.
    if (IsSoftError(code)) return false;
    throw ThrowIssue(1, "Socket", 181);
  }
  ActivityClock::Mark();
  // The interface check comes before the owner lookup, so peers on other machines never reach the
  // socket table.
  if (!Interfaces().Contains(got->peer.address)) {
    Log::Get().Print(10, "(%d).Accept() refused %s\n", handle_, kv::net::FormatAddress(got->peer.address).c_str());
    (void)kv::net::Close(got->socket);
    // The descriptor from Accept is closed directly rather than through CloseHandle, so it is
    // counted by hand.
    ++g_closed_count;
    WSASetLastError(0);
    return false;
  }
  // The proxy is its user's alone: another user's program gets the short answer.
  static const uid_t me = ::geteuid();
  // No known owner, or an owner other than this process's effective user id, refuses the
  // connection.
  if (auto owner = PeerOwner(*got); !owner || *owner != me) {
    static std::atomic<bool> told{false};
    if (owner) {
      Log::Get().Print(10, "(%d).Accept() refused a program of user %u from %s\n", handle_,
                       static_cast<unsigned>(*owner), kv::net::FormatEndpoint(got->peer).c_str());
    } else {
      // The first connection whose owner cannot be found is always logged; later ones are logged
      // only at level 10, through the exchange on told.
      Log::Get().Print(told.exchange(true) ? 10 : Log::kAlways,
                       "is$ue: (%d).Accept() refused %s: whose program it is cannot be told (%s)\n", handle_,
                       kv::net::FormatEndpoint(got->peer).c_str(), owner.error().message().c_str());
    }
    Refuse(got->socket);
    ++g_closed_count;
    WSASetLastError(0);
    return false;
  }
  // Any old descriptor of into is closed and counted before into takes the new one.
  if (into.handle_ >= 0) into.CloseHandle(false);
  into.handle_ = got->socket;
  into.peer_ = got->peer.address;
  return true;
}

kv::Result<uid_t> Socket::PeerOwner(const kv::net::Accepted& got) {
  if (!bound_read_) {
    bound_read_ = true;
    // Read once per listener; if LocalEndpoint fails, bound_ stays zero and each lookup goes by
    // the accepted socket instead.
    if (auto own = kv::net::LocalEndpoint(handle_)) bound_ = *own;
  }
  // A listener on one address: every connection it takes has that address and port as
  // its own end, and the program's socket is the one from its peer's end to there.
  if (bound_.address != 0) return kv::net::SocketOwner(got.peer, bound_);
  return kv::net::PeerOwner(got.socket);
}

void Socket::Refuse(kv::net::SocketHandle connection) const {
  // What the program sent already is read first: a close with unread bytes would reset
  // the connection and could take the answer with it.
  char sink[4096];
  // Reading stops at kMaxRefusedBytes, at end of stream, or at the first error, which includes
  // nothing waiting on the non-blocking socket.
  for (size_t drained = 0; drained < kMaxRefusedBytes;) {
    auto n = kv::net::Receive(connection, sink, sizeof sink);
    if (!n || *n == 0) break;
    drained += *n;
  }
  // An empty answer sends nothing; the send-side shutdown lets the program read the answer before
  // the close.
  if (!foreign_answer_.empty()) (void)kv::net::Send(connection, foreign_answer_.data(), foreign_answer_.size());
  (void)kv::net::Shutdown(connection, kv::net::ShutdownHow::kSend);
  (void)kv::net::Close(connection);
}

bool Socket::Connect(uint32_t address, uint16_t port) {
  const std::string text = kv::net::FormatAddress(address);
  Log::Get().Print(10, "(%d).Connect(%s, %d)\n", handle_, text.c_str(), port);
  Create();
  // peer_ is set before the connect starts, so it holds the address even when the start fails.
  peer_ = address;
  return ConnectStarted(kv::net::StartConnect(handle_, {address, port}), text, port);
}

bool Socket::Connect6(const kv::net::Address6& address, uint16_t port) {
  const std::string text = kv::net::FormatAddress6(address);
  Log::Get().Print(10, "(%d).Connect(%s, %d)\n", handle_, text.c_str(), port);
  Create(true);
  peer_ = 0;
  return ConnectStarted(kv::net::StartConnect6(handle_, address, port), text, port);
}

bool Socket::ConnectStarted(const kv::Result<kv::net::ConnectProgress>& r, const std::string& text, uint16_t port) {
  if (r) {
    // Linux may connect at once on loopback; the caller's connect check sees it.
    ActivityClock::Mark();
    return true;
  }
  int code = CodeOf(r.error());
  WSASetLastError(code);
  Log::Get().Print(10, "(%d).Connect(%s, %d) errcode=%d\n", handle_, text.c_str(), port, code);
  // A would-block result means the connect is under way, which counts as success on a non-blocking
  // socket; a later connect check settles it.
  if (code == kv::WSAEWOULDBLOCK) return true;
  if (IsSoftError(code)) return false;
  throw ThrowIssue(1, "Socket", 222);
}

void Socket::SetNoDelay() { (void)kv::net::SetNoDelay(handle_); }

namespace {

void SetWindow(int handle, kv::net::BufferKind kind, int size, const char* name) {
  auto before = kv::net::GetBufferSize(handle, kind);
  std::error_code err2 = kv::net::SetBufferSize(handle, kind, size);
  auto after = kv::net::GetBufferSize(handle, kind);
  // A size read that fails shows as -1.
  Log::Get().Print(20, "%s(%d): before=%d after=%d\n", name, size, before ? *before : -1, after ? *after : -1);
  if (!before || err2 || !after) {
    Log::Get().Print(10, "%s(%d): err1=%d, err2=%d, err3=%d\n", name, size, CodeOf(before.error()), CodeOf(err2),
                     CodeOf(after.error()));
  }
}

}  // namespace

void Socket::setRcvWindow(int size) { SetWindow(handle_, kv::net::BufferKind::kReceive, size, "setRcvWindow"); }

void Socket::setSndWindow(int size) { SetWindow(handle_, kv::net::BufferKind::kSend, size, "setSndWindow"); }

void Socket::AdjustRcvWindow(int size, double low_factor, double high_factor) {
  auto current = kv::net::GetBufferSize(handle_, kv::net::BufferKind::kReceive);
  if (!current) return;
  // Example: size 65,536 with factors 0.5 and 2 resets the window when the current one is below
  // 32,768 or above 131,072.
  if (*current < size * low_factor || *current > size * high_factor) setRcvWindow(size);
}

int Socket::whatCanRead() {
  auto n = kv::net::BytesAvailable(handle_);
  if (!n) {
    Log::Get().Print(20, "(%d).whatCanRead() error; arg=%d\n", handle_, 0);
    return -1;
  }
  // Clamped so that a very large count fits the int result.
  return static_cast<int>(std::min<size_t>(*n, INT32_MAX));
}

void Socket::CloseHard() {
  Log::Get().Print(21, "(%d).CloseHard()\n", handle_);
  CloseHandle(true);
}

int Socket::Select(SocketSet* read, SocketSet* write, SocketSet* error) {
  SocketSet* sets[3] = {read, write, error};
  size_t total = 0;
  for (SocketSet* s : sets) {
    if (s) total += s->Count();
  }
  // With nothing to poll there is no system call, and the sets' ready marks stay as they were.
  if (total == 0) return 0;
  // One entry per handle, whatever sets it belongs to; `at` maps a handle to its entry
  // + 1 (handles are small descriptor numbers).
  std::vector<kv::net::PollEntry> entries;
  // thread_local keeps the lookup table between calls without locking. It must be all zeros on
  // entry, which both exit paths restore.
  thread_local std::vector<uint32_t> at;
  entries.reserve(total);
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    for (int h : sets[k]->handles_) {
      const auto i = static_cast<size_t>(h);
      if (i >= at.size()) at.resize(i + 1, 0);
      // Example: handle 5 in both the read and the write set makes one entry with both flags.
      // at[5] holds its index + 1, so 0 means not yet placed.
      if (at[i] == 0) {
        entries.push_back(kv::net::PollEntry{h});
        at[i] = static_cast<uint32_t>(entries.size());
      }
      kv::net::PollEntry& e = entries[at[i] - 1];
      if (k == 0) e.want_read = true;
      if (k == 1) e.want_write = true;
    }
  }
  auto n = kv::net::Poll(entries, std::chrono::milliseconds(0));
  if (!n) {
    // The table is zeroed before throwing, so the next call on this thread starts clean.
    for (const kv::net::PollEntry& e : entries) at[static_cast<size_t>(e.socket)] = 0;
    WSASetLastError(CodeOf(n.error()));
    throw ThrowIssue(3, "Socket", 274);
  }
  int count = 0;
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    SocketSet& s = *sets[k];
    // ready_ is rebuilt in the order of handles_, one flag per membership.
    s.ready_.assign(s.handles_.size(), false);
    for (size_t i = 0; i < s.handles_.size(); ++i) {
      const kv::net::PollEntry& e = entries[at[static_cast<size_t>(s.handles_[i])] - 1];
      // A reset or failed connection counts as readable: the read reports it.
      bool ready = k == 0 ? (e.readable || e.failed) : k == 1 ? e.writable : e.failed;
      s.ready_[i] = ready;
      // A handle ready in two sets counts twice.
      if (ready) ++count;
    }
  }
  for (const kv::net::PollEntry& e : entries) at[static_cast<size_t>(e.socket)] = 0;
  // Only a pass that found something marks activity.
  if (count > 0) ActivityClock::Mark();
  return count;
}
