/*
 * Implements the socket layer on Linux descriptors: each function wraps one or a few system calls
 * and turns a failure into an error code, through LastSocketError, LastErrno, SocketErrorFromErrno
 * or MakeWinsockError. Endpoints are kept in host byte order and converted to and from sockaddr_in
 * only at the system call, by ToSockaddr and FromSockaddr. Sockets are non-blocking and
 * close-on-exec from creation or accept, so a connect starts with StartConnect and its outcome is
 * read later through CheckConnect or Poll. Calls the kernel may interrupt are repeated through
 * RetryOnEintr, while Poll repeats its own wait against a fixed deadline. The only process-wide
 * state touched is the open-file limit and the SIGPIPE disposition.
 */
#include "platform/NetSocket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>

#include "platform/WinsockErrors.h"

namespace kv::net {
namespace {

// Converts host-order address and port to network order; a zero-filled sockaddr_in leaves sin_zero
// cleared.
sockaddr_in ToSockaddr(const Endpoint& e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(e.port);
  sa.sin_addr.s_addr = htonl(e.address);
  return sa;
}

Endpoint FromSockaddr(const sockaddr_in& sa) {
  return Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

// Maps the usual 0 / -1 return of a system call: 0 gives an empty code, anything else the last
// socket error.
std::error_code ErrorOf(int rc) { return rc == 0 ? std::error_code() : LastSocketError(); }

using NameCall = int (*)(int, sockaddr*, socklen_t*);

// Shared by LocalEndpoint and PeerEndpoint: the kernel fills a sockaddr_storage, large enough for
// any family, and only an IPv4 result becomes an Endpoint.
Result<Endpoint> NameOf(SocketHandle s, NameCall call) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (call(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return LastSocketError();
  // An IPv6 socket lands here, so its name is reported as WSAEAFNOSUPPORT rather than misread as
  // IPv4.
  if (ss.ss_family != AF_INET) return MakeWinsockError(WSAEAFNOSUPPORT);
  sockaddr_in sa{};
  // Copies bytes into a separate sockaddr_in instead of casting the storage pointer.
  std::copy_n(reinterpret_cast<const unsigned char*>(&ss), sizeof sa,
              reinterpret_cast<unsigned char*>(&sa));
  return FromSockaddr(sa);
}

int BufferOption(BufferKind kind) { return kind == BufferKind::kReceive ? SO_RCVBUF : SO_SNDBUF; }

}  // namespace

std::string FormatAddress(uint32_t address) {
  in_addr a{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::string FormatEndpoint(const Endpoint& endpoint) {
  return FormatAddress(endpoint.address) + ":" + std::to_string(endpoint.port);
}

std::optional<uint32_t> ParseAddress(std::string_view text) {
  if (text.size() >= INET_ADDRSTRLEN) return std::nullopt;
  char buf[INET_ADDRSTRLEN] = {};
  std::copy(text.begin(), text.end(), buf);
  if (std::string_view(buf) != text) return std::nullopt;  // embedded NUL
  in_addr a{};
  if (::inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

Result<SocketHandle> CreateTcpSocket() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return LastSocketError();
  return s;
}

std::error_code SetReuseAddress(SocketHandle s) {
  int on = 1;
  return ErrorOf(::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
}

std::error_code Bind(SocketHandle s, const Endpoint& at) {
  sockaddr_in sa = ToSockaddr(at);
  return ErrorOf(::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa));
}

std::error_code Listen(SocketHandle s, int backlog) {
  // A backlog of 0 or below asks for SOMAXCONN.
  return ErrorOf(::listen(s, backlog > 0 ? backlog : SOMAXCONN));
}

Result<SocketHandle> OpenListener(const Endpoint& at, int backlog) {
  auto s = CreateTcpSocket();
  if (!s) return s.error();
  std::error_code ec = SetReuseAddress(*s);
  if (!ec) ec = Bind(*s, at);
  if (!ec) ec = Listen(*s, backlog);
  // The socket is closed on the first failing step, so a failed OpenListener leaks no descriptor;
  // Close's own error is dropped in favour of the step's.
  if (ec) {
    (void)Close(*s);
    return ec;
  }
  return s;
}

Result<Accepted> Accept(SocketHandle listener) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // accept4 sets non-blocking and close-on-exec on the new socket in the same call as the accept.
  int s = RetryOnEintr([&] {
    return ::accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  });
  if (s < 0) return LastSocketError();
  // A listener of another family yields a peer that is not IPv4: the accepted socket is closed
  // before the error is returned.
  if (sa.sin_family != AF_INET) {
    ::close(s);
    return MakeWinsockError(WSAEAFNOSUPPORT);
  }
  return Accepted{s, FromSockaddr(sa)};
}

Result<ConnectProgress> StartConnect(SocketHandle s, const Endpoint& to) {
  sockaddr_in sa = ToSockaddr(to);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
    return ConnectProgress::kConnected;
  }
  // An interrupted non-blocking connect goes on by itself, like one in progress.
  if (errno == EINPROGRESS || errno == EINTR) return ConnectProgress::kUnderWay;
  return LastSocketError();
}

Result<SocketHandle> CreateTcpSocket6() {
  int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return LastSocketError();
  return s;
}

std::string FormatAddress6(const Address6& address) {
  char buf[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, address.data(), buf, sizeof buf);
  return buf;
}

std::optional<Address6> ParseAddress6(std::string_view text) {
  // Square brackets, as written around an IPv6 address with a port, are dropped: "[fd00::5]"
  // parses as "fd00::5".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // std::string gives inet_pton its NUL terminator; an embedded NUL makes the text stop early and
  // usually fail to parse.
  const std::string copy(text);
  Address6 a{};
  if (inet_pton(AF_INET6, copy.c_str(), a.data()) != 1) return std::nullopt;
  return a;
}

Result<ConnectProgress> StartConnect6(SocketHandle s, const Address6& address, uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  // Address6 is already in network byte order, so its 16 bytes go into sin6_addr unchanged.
  std::copy(address.begin(), address.end(), sa.sin6_addr.s6_addr);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return ConnectProgress::kConnected;
  if (errno == EINPROGRESS || errno == EINTR) return ConnectProgress::kUnderWay;
  return LastSocketError();
}

Result<ConnectState> CheckConnect(SocketHandle s) {
  // A zero time-out only looks: no revents means the connect is still under way.
  pollfd p{s, POLLOUT, 0};
  int n = RetryOnEintr([&] { return ::poll(&p, 1, 0); });
  if (n < 0) return LastSocketError();
  if (p.revents & POLLNVAL) return MakeWinsockError(WSAENOTSOCK);
  if (n == 0) return ConnectState::kUnderWay;
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR returns the connect's failure, e.g. ECONNREFUSED, converted by
  // SocketErrorFromErrno.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return LastSocketError();
  if (err != 0) return SocketErrorFromErrno(err);
  // A socket that never connected is writable too; only a peer makes it connected.
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  // getpeername fails with the socket's error when no peer exists, so a writable socket that never
  // connected is an error, not kConnected.
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return LastSocketError();
  return ConnectState::kConnected;
}

Result<size_t> Send(SocketHandle s, const void* data, size_t length) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE, even where
  // IgnoreSigpipe was not called.
  ssize_t n = RetryOnEintr([&] { return ::send(s, data, length, MSG_NOSIGNAL); });
  if (n < 0) return LastSocketError();
  return static_cast<size_t>(n);
}

Result<size_t> Send(SocketHandle s, std::string_view first, std::string_view second) {
  // iovec takes non-const pointers although sendmsg only reads them; the two pieces leave in order
  // in one call, and the count returned may end inside either piece.
  iovec pieces[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = 2;
  ssize_t n = RetryOnEintr([&] { return ::sendmsg(s, &message, MSG_NOSIGNAL); });
  if (n < 0) return LastSocketError();
  return static_cast<size_t>(n);
}

Result<size_t> Receive(SocketHandle s, void* buffer, size_t size) {
  // A return of 0 is passed on as is: the peer closed its sending side.
  ssize_t n = RetryOnEintr([&] { return ::recv(s, buffer, size, 0); });
  if (n < 0) return LastSocketError();
  return static_cast<size_t>(n);
}

std::error_code Shutdown(SocketHandle s, ShutdownHow how) {
  int h = how == ShutdownHow::kReceive ? SHUT_RD : how == ShutdownHow::kSend ? SHUT_WR : SHUT_RDWR;
  return ErrorOf(::shutdown(s, h));
}

std::error_code Close(SocketHandle s) {
  // Negative handles, such as kInvalidSocket, are a no-op, so a handle that was never opened can
  // be closed without a check.
  if (s < 0) return {};
  // Never retried: Linux has released the descriptor even when close reports EINTR.
  if (::close(s) != 0 && errno != EINTR) return LastSocketError();
  return {};
}

std::error_code CloseWithReset(SocketHandle s) {
  if (s < 0) return {};
  linger l{1, 0};
  // Linger on with a time of 0 makes close discard unsent data and send a reset; the descriptor is
  // closed even when setting the option failed, and that earlier error wins.
  std::error_code ec = ErrorOf(::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l));
  std::error_code closed = Close(s);
  return ec ? ec : closed;
}

Result<Endpoint> LocalEndpoint(SocketHandle s) { return NameOf(s, ::getsockname); }

Result<Endpoint> PeerEndpoint(SocketHandle s) { return NameOf(s, ::getpeername); }

std::error_code SetNoDelay(SocketHandle s) {
  int on = 1;
  return ErrorOf(::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on));
}

Result<int> GetBufferSize(SocketHandle s, BufferKind kind) {
  int size = 0;
  socklen_t len = sizeof size;
  if (::getsockopt(s, SOL_SOCKET, BufferOption(kind), &size, &len) != 0) return LastSocketError();
  return size;
}

std::error_code SetBufferSize(SocketHandle s, BufferKind kind, int size) {
  return ErrorOf(::setsockopt(s, SOL_SOCKET, BufferOption(kind), &size, sizeof size));
}

Result<size_t> BytesAvailable(SocketHandle s) {
  int n = 0;
  if (::ioctl(s, FIONREAD, &n) != 0) return LastSocketError();
  // A negative count from the kernel is clamped to 0 before the unsigned cast.
  return static_cast<size_t>(std::max(n, 0));
}

Result<int> SocketType(SocketHandle s) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return LastSocketError();
  return type;
}

Result<int> Poll(std::span<PollEntry> entries, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    PollEntry& e = entries[i];
    e.readable = e.writable = e.failed = e.hung_up = false;
    // Negative descriptors get revents 0, so their entries keep the cleared results and are not
    // counted.
    fds[i].fd = e.socket;  // poll skips negative descriptors
    fds[i].events =
        static_cast<short>((e.want_read ? POLLIN : 0) | (e.want_write ? POLLOUT : 0) | (e.want_hangup ? POLLRDHUP : 0));
  }
  using Steady = std::chrono::steady_clock;
  // Any negative time-out, not only kPollForever, waits without limit (-1 for poll).
  const bool forever = timeout.count() < 0;
  const Steady::time_point deadline = forever ? Steady::time_point::max() : Steady::now() + timeout;
  int n;
  for (;;) {
    int wait_ms = -1;
    if (!forever) {
      // The remaining time is rounded up, so 0.4 ms left waits 1 ms rather than 0 and Poll never
      // returns before the deadline; after EINTR the wait is recomputed from the same deadline,
      // not restarted.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n >= 0 || errno != EINTR) break;
  }
  if (n < 0) return LastSocketError();
  int ready = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    PollEntry& e = entries[i];
    const short r = fds[i].revents;
    if (r == 0) continue;
    e.failed = (r & (POLLERR | POLLNVAL)) != 0;
    // POLLHUP and POLLERR count as readable, so the reader meets the peer's close (0 bytes) or the
    // error on its next receive.
    e.readable = e.want_read && (r & (POLLIN | POLLHUP | POLLERR)) != 0;
    // An entry with an error is never writable, so a failed connect shows as failed only.
    e.writable = e.want_write && (r & POLLOUT) != 0 && !e.failed;
    e.hung_up = e.want_hangup && (r & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    if (e.readable || e.writable || e.failed || e.hung_up) ++ready;
  }
  return ready;
}

Result<std::vector<uint32_t>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return LastSocketError();
  std::vector<uint32_t> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Interfaces without an address have a null ifa_addr and are skipped, as are IPv6 and other
    // families.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in sa{};
    std::copy_n(reinterpret_cast<const unsigned char*>(i->ifa_addr), sizeof sa,
                reinterpret_cast<unsigned char*>(&sa));
    out.push_back(ntohl(sa.sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return out;
}

bool IsOwnInterfaceAddress(uint32_t address) {
  auto list = InterfaceAddresses();
  // A failure to read the list counts as not found.
  return list && std::find(list->begin(), list->end(), address) != list->end();
}

Result<uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return LastErrno();
  rlim_t want = lim.rlim_max;
  // With an unlimited hard limit the target becomes fs.nr_open, or the current soft limit (no
  // change) when that file cannot be read or holds 0.
  if (want == RLIM_INFINITY) {
    // The kernel refuses "unlimited"; its own ceiling is fs.nr_open.
    uint64_t nr_open = 0;
    std::ifstream in("/proc/sys/fs/nr_open");
    want = (in >> nr_open) && nr_open > 0 ? static_cast<rlim_t>(nr_open) : lim.rlim_cur;
  }
  // The soft limit is never lowered; the value returned is the limit now in force.
  if (want > lim.rlim_cur) {
    rlimit raised{want, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return LastErrno();
    lim.rlim_cur = want;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

void IgnoreSigpipe() {
  struct sigaction sa {};
  // SIG_IGN with an empty mask ignores SIGPIPE for every thread of the process.
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace kv::net
