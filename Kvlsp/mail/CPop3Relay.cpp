/*
 * Relays one POP3 connection through a CPop3Channel on a detached thread of its own. Start opens a
 * loopback listener and runs Run. Run connects to the server, and SetOutcome wakes WaitForServer.
 * It then accepts only the connection from the address given to ExpectProgram, and Pump moves
 * bytes both ways until one side ends. lock_ and changed_ guard the handshake fields shared by the
 * caller and the relay thread. gRunning counts live relay threads; gStopping and gWake let StopAll
 * end them.
 */
#include "CPop3Relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "AvTrace.h"
#include "CAvPop3Rule.h"
#include "MailNotices.h"
#include "platform/WinsockErrors.h"

namespace {

// Returned by WaitForServer instead of an outcome when none arrives within kConnectLimit.
constexpr int kTimedOut = 10060;
// Bounds the iovec array of one sendmsg; further pieces go in later rounds.
constexpr size_t kMaxPiecesPerSend = 64;

// Set by Run, so OnRelayThread tells callers whether they run on a relay thread.
thread_local bool tRelayThread = false;
std::atomic<int> gRunning{0};
std::atomic<bool> gStopping{false};
// Readable once StopAll was called; every relay polls it.
int gWake = -1;
std::once_flag gWakeOnce;

void MakeWake() {
  std::call_once(gWakeOnce, [] {
    // Non-blocking and never read, so once written it stays readable and wakes every relay's poll.
    // If eventfd fails, gWake stays -1: poll ignores a negative fd, and StopAll skips the write.
    gWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A child of fork has none of the parent's relay threads.
    ::pthread_atfork(nullptr, nullptr, [] { gRunning = 0; });
  });
}

int Millis(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Clamped at 0: a negative timeout would make poll wait without limit.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  // Address and port only; family and padding are not compared.
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void CloseQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  // The second call is a no-op, so Run and the destructor can both close listener_.
  fd = -1;
}

}  // namespace

bool CPop3Relay::OnRelayThread() { return tRelayThread; }
int CPop3Relay::Running() { return gRunning.load(); }

void CPop3Relay::StopAll(std::chrono::milliseconds limit) {
  // Set before the write, so a woken relay sees it. It also makes Start refuse new relays, and
  // nothing clears it.
  gStopping = true;
  if (gWake >= 0) {
    const uint64_t one = 1;
    (void)!::write(gWake, &one, sizeof one);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Returns at the limit even if relays still run.
  while (gRunning.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

CPop3Relay::CPop3Relay(const sockaddr_in& server, std::string serverName, CPop3Channel::Rewriter rewrite,
                       bool notices)
    : server_addr_(server), server_name_(std::move(serverName)), rewrite_(std::move(rewrite)), notices_(notices) {}

CPop3Relay::~CPop3Relay() { CloseQuietly(listener_); }

std::shared_ptr<CPop3Relay> CPop3Relay::Start(const sockaddr_in& server, std::string serverName,
                                              CPop3Channel::Rewriter rewrite, bool notices) {
  // Runs before the gStopping check, so the wake descriptor exists before any relay polls it.
  MakeWake();
  if (gStopping) return nullptr;
  std::shared_ptr<CPop3Relay> relay(new CPop3Relay(server, std::move(serverName), std::move(rewrite), notices));
  relay->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (relay->listener_ < 0) return nullptr;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the kernel choose; getsockname reads the chosen port back into listener_addr_.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(relay->listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(relay->listener_, 4) != 0 ||
      ::getsockname(relay->listener_, reinterpret_cast<sockaddr*>(&relay->listener_addr_), &len) != 0) {
    // The failed relay's destructor closes listener_.
    return nullptr;
  }
  try {
    // The lambda holds a shared_ptr, so the relay lives while Run runs even if the caller drops
    // it.
    std::thread([relay] { relay->Run(); }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return relay;
}

int CPop3Relay::WaitForServer() {
  std::unique_lock<std::mutex> l(lock_);
  if (!changed_.wait_for(l, kConnectLimit, [this] { return outcome_known_; })) {
    // Marks the relay abandoned, so AcceptProgram gives up instead of waiting for a program.
    abandoned_ = true;
    changed_.notify_all();
    return kTimedOut;
  }
  return outcome_;
}

void CPop3Relay::ExpectProgram(const sockaddr_in& local) {
  std::lock_guard<std::mutex> l(lock_);
  expected_ = local;
  expected_known_ = true;
  changed_.notify_all();
}

void CPop3Relay::Abandon() {
  std::lock_guard<std::mutex> l(lock_);
  abandoned_ = true;
  changed_.notify_all();
}

void CPop3Relay::SetOutcome(int error) {
  std::lock_guard<std::mutex> l(lock_);
  outcome_ = error;
  outcome_known_ = true;
  changed_.notify_all();
}

// The program is accepted only after the server connection succeeded; otherwise the listener just
// closes.
void CPop3Relay::Run() {
  tRelayThread = true;
  ++gRunning;
  int server = ConnectServer();
  if (server >= 0) {
    int program = AcceptProgram();
    if (program >= 0) Pump(program, server);
    CloseQuietly(program);
  }
  CloseQuietly(server);
  CloseQuietly(listener_);
  --gRunning;
}

int CPop3Relay::ConnectServer() {
  // The relay's own socket goes through the provider below the mail layer, as the
  // program's would: the firewall and the redirector act on it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetOutcome(kv::WinsockErrorFromErrno(errno));
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server_addr_), sizeof server_addr_) != 0) {
    error = errno;
    // The connect is pending: poll for writability, then read SO_ERROR for its result.
    if (error == EINPROGRESS || error == EAGAIN || error == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      int r;
      // Retried on EINTR with the remaining time recomputed.
      while ((r = ::poll(&p, 1, Millis(deadline))) < 0 && errno == EINTR) {
      }
      if (r == 0) {
        error = ETIMEDOUT;
      } else {
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
      }
    }
  }
  // Each path calls SetOutcome once, so WaitForServer always learns a result or times out.
  SetOutcome(error == 0 ? 0 : kv::WinsockErrorFromErrno(error));
  if (error != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int CPop3Relay::AcceptProgram() {
  const auto deadline = std::chrono::steady_clock::now() + kAcceptLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> l(lock_);
      if (abandoned_) return -1;
    }
    pollfd p{listener_, POLLIN, 0};
    // Slices of at most 200 ms mean abandoned_ is checked at least that often.
    if (::poll(&p, 1, std::min(Millis(deadline), 200)) <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    std::unique_lock<std::mutex> l(lock_);
    // The accept can come before ExpectProgram, so wait for it, up to the deadline.
    changed_.wait_until(l, deadline, [this] { return expected_known_ || abandoned_; });
    if (expected_known_ && SameAddress(peer, expected_)) {
      // Closed at once, so no further connection can queue.
      CloseQuietly(listener_);
      return fd;
    }
    ::close(fd);
    if (abandoned_) return -1;
  }
  return -1;
}

void CPop3Relay::Pump(int program, int server) {
  using Clock = std::chrono::steady_clock;
  std::optional<CMailProgress> progress;
  uint32_t last_message = 0;
  CPop3Channel::ProgressSink sink;
  if (notices_) {
    progress.emplace();
    // In byte mode a new message number restarts the byte count.
    sink = [&](const CPop3Channel& ch) {
      if (ch.IsByteMode() && ch.MessageNumber() != last_message) progress->ResetBytes();
      last_message = ch.MessageNumber();
      progress->Update(ch.MessageNumber(), ch.MessageSizes().size(), ch.BytesReceived(), ch.TotalExpected(),
                       ch.IsByteMode(), ch.UserName(), ch.ServerName());
    };
  }
  CPop3Channel channel(rewrite_, sink);
  channel.SetServerName(server_name_);
  channel.SetNoticeSink([&](const CPop3Channel::MailReport& report) {
    // Without notices (a relay of tests) the trace alone has it.
    if (!progress) {
      AvTrace(CAvPop3Rule::NoticeText(channel.UserName(), channel.ServerName(), report));
      return;
    }
    CAvPop3Rule::TellUser(channel.UserName(), channel.ServerName(), report, &*progress);
  });
  std::string to_server;
  // Bytes for the program: pieces in order, the first one sent up to sent_front.
  std::deque<CPop3Channel::Piece> to_program;
  size_t sent_front = 0, queued = 0;
  bool server_ended = false;
  Clock::time_point last_to_program = Clock::now(), last_from_server = last_to_program;
  char buffer[64 * 1024];
  for (;;) {
    const size_t before = to_program.size();
    channel.TakeOutput(to_program);
    // TakeOutput zeroes the channel's count, so queued tracks the bytes here.
    for (size_t i = before; i < to_program.size(); ++i) queued += to_program[i].bytes.size();
    // Run closes the program's socket, which the program then reads as the end.
    if (server_ended && queued == 0) return;  // the program then reads the close
    // While a mail is held for its scan and the server keeps sending, the program gets
    // a byte of the keep-alive line whenever it had none for a while.
    int wait = -1;
    // Only when nothing is queued, the server has sent since the last write to the program, and a
    // mail is held. Example: due in 1.2 ms rounds up to a 2 ms wait, so poll wakes at or after the
    // due time.
    if (queued == 0 && last_from_server > last_to_program && channel.IsHoldingMail()) {
      const auto due = last_to_program + kKeepAliveEvery;
      const auto now = Clock::now();
      if (now >= due) {
        // Loops back so the new line is taken and sent at once.
        if (channel.KeepAlive()) continue;
      } else {
        wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
      }
    }
    // -1 makes poll skip the ended server. Events of 0 still report POLLHUP and POLLERR.
    pollfd p[3] = {{program, 0, 0}, {server_ended ? -1 : server, 0, 0}, {gWake, POLLIN, 0}};
    // Reading one side pauses while the other side's queue is at kMaxQueuedBytes.
    if (to_server.size() < kMaxQueuedBytes) p[0].events |= POLLIN;
    if (queued > 0) p[0].events |= POLLOUT;
    if (!server_ended && queued < kMaxQueuedBytes) p[1].events |= POLLIN;
    if (!server_ended && !to_server.empty()) p[1].events |= POLLOUT;
    if (::poll(p, 3, wait) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (gStopping) return;
    // Requiring POLLIN in events leaves a paused side unread even on hangup. Client bytes go to
    // the server unchanged; the channel only follows them.
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (p[0].events & POLLIN) != 0) {
      const ssize_t n = ::recv(program, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;  // the program is done
      if (n > 0) {
        channel.OnClientData(std::string_view(buffer, static_cast<size_t>(n)));
        to_server.append(buffer, static_cast<size_t>(n));
      }
    }
    if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (p[1].events & POLLIN) != 0) {
      const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
      if (n > 0) {
        last_from_server = Clock::now();
        channel.OnServerData(std::string_view(buffer, static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        channel.OnServerEnd();
        server_ended = true;
      }
    }
    if (!to_server.empty() && !server_ended && (p[1].revents & POLLOUT) != 0) {
      const ssize_t n = ::send(server, to_server.data(), to_server.size(), MSG_NOSIGNAL);
      if (n > 0) {
        to_server.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // A failed send counts as the server's end, and unsent client bytes are dropped.
        channel.OnServerEnd();
        server_ended = true;
        to_server.clear();
      }
    }
    if (queued > 0 && (p[0].revents & POLLOUT) != 0) {
      // Several pieces in one call: a rewritten mail is many of them.
      iovec iov[kMaxPiecesPerSend];
      size_t count = 0;
      for (auto it = to_program.begin(); it != to_program.end() && count < kMaxPiecesPerSend; ++it, ++count) {
        // Only the first piece is offset by sent_front.
        const std::string_view b = it->bytes.substr(count == 0 ? sent_front : 0);
        iov[count] = {const_cast<char*>(b.data()), b.size()};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      const ssize_t n = ::sendmsg(program, &msg, MSG_NOSIGNAL);
      if (n > 0) {
        last_to_program = Clock::now();
        queued -= static_cast<size_t>(n);
        size_t left = static_cast<size_t>(n);
        // Example: pieces of 10 and 20 bytes, sent_front 4 and n 15: the first piece's 6 bytes pop
        // it, and sent_front becomes 9.
        while (left > 0) {
          const size_t rest = to_program.front().bytes.size() - sent_front;
          if (left < rest) {
            sent_front += left;
            break;
          }
          left -= rest;
          to_program.pop_front();
          sent_front = 0;
        }
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return;
      }
    }
  }
}
