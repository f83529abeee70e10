/*
 * Sends a program's matching connects to a local proxy and tells the proxy the real destination
 * with a text preamble. Connect either passes straight to the next provider or calls ConnectProxy,
 * which connects to the proxy and, in mode 1, sends the preamble at once; on success a SocketState
 * keyed by the socket goes into states_. In mode 2, Send finds that state and inserts the preamble
 * after the first line end of the program's data, tracked by the state's scanner. CloseSocket and
 * Forget drop the state.
 */
#include "CRedirectRule.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "Kvlsp/support/SystemInfo.h"
#include "platform/WinsockErrors.h"

namespace kvlsp {

namespace {

// Per thread, so a guard set on one thread is never seen by another.
thread_local std::vector<const CRedirectRule*> tGuards;

bool WaitWritable(SOCKET s, int ms) {
  pollfd p{static_cast<int>(s), POLLOUT, 0};
  int rc;
  do {
    // Retries on signal interruption; a timeout returns 0 and so gives false.
    rc = poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  return rc == 1 && (p.revents & POLLOUT) != 0;
}

uint64_t TickCount() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

bool CRedirectRule::GuardSet() const {
  return std::find(tGuards.begin(), tGuards.end(), this) != tGuards.end();
}

void CRedirectRule::SetGuard(bool on) {
  if (on) {
    tGuards.push_back(this);
  } else {
    auto it = std::find(tGuards.begin(), tGuards.end(), this);
    if (it != tGuards.end()) tGuards.erase(it);
  }
}

bool CRedirectRule::IsActive() const { return NamedEventExists(activeEventName); }

bool CRedirectRule::Matches(std::string_view name, const CSockAddr& to) {
  // In mode 1 only IPv4 destinations are redirected.
  if (!to.IsV4() && preambleMode == 1) return false;
  // The program first: other programs' connects never open the event.
  if (!MatchesProgram(name) || !IsActive()) return false;
  if (IsLoopback(to) || IsOnLocalSubnet(to, localNetMask)) return false;
  return MatchesPort(to.Port());
}

std::string CRedirectRule::PreambleText(const CSockAddr& to, std::string_view program) {
  // Three lines, DestIP, DestPort and SrcExe, each ending in CR LF.
  return "DestIP: " + HostText(to) + "\r\nDestPort: " + std::to_string(to.Port()) + "\r\nSrcExe: " +
         std::string(program) + "\r\n";
}

bool CRedirectRule::BuildPreamble(const CSockAddr& to, std::string* out) const {
  const std::string program = ProgramFileName();
  // Without a program name there is no preamble, and callers send the program's data unchanged.
  if (program.empty()) return false;
  *out = PreambleText(to, PreambleProgramName(program));
  return true;
}

std::shared_ptr<CRedirectRule::SocketState> CRedirectRule::State(SOCKET s) const {
  std::lock_guard<std::mutex> l(statesLock_);
  auto it = states_.find(s);
  return it == states_.end() ? nullptr : it->second;
}

bool CRedirectRule::IsProxied(SOCKET s) const {
  auto st = State(s);
  return st && st->proxied;
}

bool CRedirectRule::SendString(SOCKET s, std::string_view text, int* lpErrno) {
  size_t done = 0;
  while (done < text.size()) {
    WSABUF b{static_cast<uint32_t>(text.size() - done), const_cast<char*>(text.data() + done)};
    DWORD sent = 0;
    if (next->Send(s, &b, 1, &sent, 0, nullptr, nullptr, nullptr, lpErrno) == SOCKET_ERROR) {
      // A would-block waits up to kProxyWaitMs for room and retries; any other error or a timeout
      // gives false with lpErrno holding the error.
      if (*lpErrno != kv::WSAEWOULDBLOCK || !WaitWritable(s, kProxyWaitMs)) return false;
      continue;
    }
    done += sent;
  }
  Trace(s, text, "CRedirectRule::SendString", {});
  return true;
}

bool CRedirectRule::ConnectProxy(SOCKET s, int family, const CSockAddr& to, QOS* lpSQOS, QOS* lpGQOS) {
  sockaddr_storage proxy{};
  socklen_t proxyLength = 0;
  const int fd = static_cast<int>(s);
  int v6only = 0;
  socklen_t v6onlyLength = sizeof v6only;
  bool v6onlyCleared = false;
  if (family == AF_INET6) {
    // The proxy listens on IPv4: an IPv6 socket reaches it by the mapped address.
    auto* p = reinterpret_cast<sockaddr_in6*>(&proxy);
    p->sin6_family = AF_INET6;
    p->sin6_port = htons(targetPort);
    // Bytes 10 and 11 set to 0xFF with the IPv4 address in the last four form the mapped address
    // ::ffff:a.b.c.d.
    p->sin6_addr.s6_addr[10] = 0xFF;
    p->sin6_addr.s6_addr[11] = 0xFF;
    const uint32_t address = htonl(proxyAddress);
    std::memcpy(p->sin6_addr.s6_addr + 12, &address, sizeof address);
    proxyLength = sizeof *p;
    // A v6-only socket cannot reach a mapped address, so the option is cleared and is put back
    // only when the proxy connect fails.
    if (getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &v6onlyLength) == 0 && v6only != 0) {
      const int off = 0;
      v6onlyCleared = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
    }
  } else {
    auto* p = reinterpret_cast<sockaddr_in*>(&proxy);
    p->sin_family = AF_INET;
    p->sin_port = htons(targetPort);
    p->sin_addr.s_addr = htonl(proxyAddress);
    proxyLength = sizeof *p;
  }
  int err = 0;
  // The proxy leg is made non-blocking and completed here, at most a second, so that
  // a proxy that does not answer never holds the program up.
  const int fl = fcntl(fd, F_GETFL);
  const bool wasBlocking = fl >= 0 && (fl & O_NONBLOCK) == 0;
  if (wasBlocking) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  bool connected = next->Connect(s, reinterpret_cast<const sockaddr*>(&proxy), static_cast<int>(proxyLength),
                                 nullptr, nullptr, lpSQOS, lpGQOS, &err) != SOCKET_ERROR;
  if (!connected && (err == kv::WSAEWOULDBLOCK || err == kv::WSAEINPROGRESS) && WaitWritable(s, kProxyWaitMs)) {
    int soError = 0;
    socklen_t len = sizeof soError;
    connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0;
  }
  // The program's blocking mode is restored whether or not the proxy answered.
  if (wasBlocking) fcntl(fd, F_SETFL, fl);
  if (!connected) {
    if (v6onlyCleared) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    return false;
  }
  if (preambleMode == 1) {
    std::string text;
    // The preamble goes out followed by "#"; failing to send it fails the proxy leg, while a
    // missing program name skips it and still succeeds.
    if (BuildPreamble(to, &text) && !SendString(s, text + "#", &err)) return false;
  }
  return true;
}

int CRedirectRule::Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData,
                           QOS* lpSQOS, QOS* lpGQOS, int* lpErrno) {
  const auto dest = CSockAddr::From(name, namelen);
  if (!dest) return next->Connect(s, name, namelen, lpCallerData, lpCalleeData, lpSQOS, lpGQOS, lpErrno);
  const CSockAddr& to = *dest;
  if (!ShouldRedirect(ProgramFileName(), to)) {
    TraceConnect(to, "Direct connection");
    return next->Connect(s, name, namelen, lpCallerData, lpCalleeData, lpSQOS, lpGQOS, lpErrno);
  }
  TraceConnect(to, "Proxy connection");
  auto st = std::make_shared<SocketState>();
  st->to = to;
  if (!ConnectProxy(s, name->sa_family, to, lpSQOS, lpGQOS)) {
    // Dissolve the proxy leg; the program's own connect follows, in its own mode.
    proxyUnreachable_ = true;
    proxyUnreachableSince_ = TickCount();
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ::connect(static_cast<int>(s), &unspec, sizeof unspec);
    {
      std::lock_guard<std::mutex> l(statesLock_);
      states_.erase(s);
    }
    return next->Connect(s, name, namelen, lpCallerData, lpCalleeData, lpSQOS, lpGQOS, lpErrno);
  }
  proxyUnreachable_ = false;
  st->proxied = true;
  {
    std::lock_guard<std::mutex> l(statesLock_);
    states_[s] = std::move(st);
  }
  // Returns 0 even for a non-blocking program socket, because the proxy leg was already completed.
  return 0;
}

int CRedirectRule::Send(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
                        WSAOVERLAPPED* lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                        WSATHREADID* lpThreadId, int* lpErrno) {
  auto st = State(s);
  // Insertion applies only to blocking sends on proxied sockets in mode 2/2; overlapped sends go
  // through unchanged.
  const bool inserting = st && st->proxied && preambleMode == 2 && firstSendMode == 2 && lpOverlapped == nullptr &&
                         lpBuffers != nullptr;
  if (!inserting) {
    TraceWsaBufs(s, lpBuffers, dwBufferCount, SIZE_MAX, "Send", {});
    return next->Send(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpOverlapped, lpCompletionRoutine,
                      lpThreadId, lpErrno);
  }
  std::lock_guard<std::mutex> l(st->lock);
  if (st->scanner.Finished()) {
    TraceWsaBufs(s, lpBuffers, dwBufferCount, SIZE_MAX, "Send", {});
    return next->Send(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, nullptr, nullptr, lpThreadId,
                      lpErrno);
  }
  const std::string data = JoinBuffers(lpBuffers, dwBufferCount, SIZE_MAX);
  // The scanner is advanced on a copy, so the socket's own scanner moves only as far as bytes
  // actually leave.
  CFirstLineScanner probe = st->scanner;
  const size_t point = probe.Feed(data);
  std::string preamble;
  if (point == std::string_view::npos || !BuildPreamble(st->to, &preamble)) {
    // No line end yet: the bytes go as they are; only those sent count as scanned.
    DWORD sent = 0;
    const int rc = next->Send(s, lpBuffers, dwBufferCount, &sent, dwFlags, nullptr, nullptr, lpThreadId, lpErrno);
    if (rc != SOCKET_ERROR) {
      // If the line end was sent, the probed state is kept; otherwise only the sent bytes are fed,
      // as with 3 sent of a 5-byte point.
      if (point != std::string_view::npos && sent >= point) {
        st->scanner = probe;  // the line end went out without a preamble (no program name)
      } else {
        st->scanner.Feed(std::string_view(data).substr(0, sent));
      }
      if (lpNumberOfBytesSent) *lpNumberOfBytesSent = sent;
    }
    TraceWsaBufs(s, lpBuffers, dwBufferCount, sent, "Send", {});
    return rc;
  }
  // The preamble is spliced in at point, where the scanner found the line end.
  std::string out = data.substr(0, point) + preamble + data.substr(point);
  const size_t must = point + preamble.size();
  size_t done = 0;
  int err = 0;
  while (done < out.size()) {
    WSABUF b{static_cast<uint32_t>(out.size() - done), out.data() + done};
    DWORD sent = 0;
    if (next->Send(s, &b, 1, &sent, dwFlags, nullptr, nullptr, lpThreadId, &err) == SOCKET_ERROR) {
      // Once the preamble is fully out, a would-block ends the loop and a partial count is
      // reported.
      if (err == kv::WSAEWOULDBLOCK && done >= must) break;
      if (err == kv::WSAEWOULDBLOCK && WaitWritable(s, kProxyWaitMs)) continue;
      if (done > point) break;  // the line went out; report what of the program's bytes did
      *lpErrno = err;
      return SOCKET_ERROR;
    }
    done += sent;
  }
  st->scanner = probe;
  Trace(s, std::string_view(out).substr(0, done), "Send", {});
  // Only the program's own bytes count.
  const size_t programBytes = done >= must ? done - preamble.size() : std::min(done, point);
  if (lpNumberOfBytesSent) *lpNumberOfBytesSent = static_cast<DWORD>(programBytes);
  return 0;
}

int CRedirectRule::Recv(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesRecvd,
                        DWORD* lpFlags, WSAOVERLAPPED* lpOverlapped,
                        LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine, WSATHREADID* lpThreadId,
                        int* lpErrno) {
  const int rc = next->Recv(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpOverlapped,
                            lpCompletionRoutine, lpThreadId, lpErrno);
  // Only synchronous receives are traced, as overlapped ones have no count yet.
  if (rc != SOCKET_ERROR && lpOverlapped == nullptr && lpNumberOfBytesRecvd != nullptr) {
    TraceWsaBufs(s, lpBuffers, dwBufferCount, *lpNumberOfBytesRecvd, "Recv", {});
  }
  return rc;
}

void CRedirectRule::Forget(SOCKET s) {
  std::lock_guard<std::mutex> l(statesLock_);
  states_.erase(s);
}

int CRedirectRule::CloseSocket(SOCKET s, int* lpErrno) {
  {
    std::lock_guard<std::mutex> l(statesLock_);
    // The state goes before the close, so a reused socket number never finds the old state.
    states_.erase(s);
  }
  return next->CloseSocket(s, lpErrno);
}

}  // namespace kvlsp
