#pragma once
// Peers of the pass-through tests, all on loopback: blocking sockets with time-outs,
// a threaded TCP server with a handler per connection, the pass-through service run
// on a thread of its own, the forwarder that plays the redirecting provider (it
// writes the preamble in front of a program's connection), and the service's
// pass-through server stand-in (tools/kv_passthrough_server.py).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "_aashared/engine/PassThroughServer.h"
#include "common/SwapNibbles.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

namespace ptpeer {

// Every blocking call of a test socket gives up after this long.
constexpr int kSocketTimeoutMs = 15000;

inline void SetTimeouts(int fd, int ms = kSocketTimeoutMs) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking connection to 127.0.0.1:port, or -1.
inline int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetTimeouts(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer ends its stream (or an error / time-out); how it ended goes to
// `end`: 0 a clean end of stream, else the errno.
inline std::string RecvAll(int fd, int* end = nullptr) {
  std::string got;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (end) *end = n == 0 ? 0 : errno;
    return got;
  }
}

// Reads exactly n bytes (fewer on an end or error).
inline std::string RecvExactly(int fd, size_t n) {
  std::string got;
  char buf[16384];
  while (got.size() < n) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

inline std::string Preamble(const std::string& ip, int port, const std::string& exe, const char* eol = "\r\n") {
  return "DestIP: " + ip + eol + "DestPort: " + std::to_string(port) + eol + "SrcExe: " + exe + eol + "#";
}

// Bytes of a fixed pseudo-random pattern, partly compressible.
inline std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = (i / 64) % 3 == 0 ? static_cast<char>(x >> 24) : static_cast<char>('a' + (i * 7 + seed) % 26);
  }
  return s;
}

// A TCP server on 127.0.0.1 (port chosen by the system) that runs the handler on a
// thread per connection; the handler owns nothing (the server closes the socket).
class TcpServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit TcpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 256);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TcpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& t : workers_) t.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      SetTimeouts(c);
      std::lock_guard<std::mutex> lock(mu_);
      workers_.emplace_back([this, c] {
        handler_(c);
        ::close(c);
      });
    }
  }
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// Echoes every byte until the peer ends its stream, then ends its own.
inline void Echo(int fd) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    if (!SendAll(fd, std::string_view(buf, static_cast<size_t>(n)))) return;
  }
}

// The pass-through service on a thread of its own: passes with the service's waits,
// at most 5 ms apart. The test reads it only through Inspect, between passes.
class ServiceThread {
 public:
  explicit ServiceThread(DumbRouteSettings settings = {}) : settings_(std::move(settings)) {
    server_ = std::make_unique<PassThroughServer>([this] {
      std::lock_guard<std::mutex> lock(settings_mu_);
      return settings_;
    });
    server_->Open(0);
    port_ = server_->port();
    thread_ = std::thread([this] { Run(); });
  }
  ~ServiceThread() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  void SetSettings(const DumbRouteSettings& s) {
    std::lock_guard<std::mutex> lock(settings_mu_);
    settings_ = s;
  }
  void Inspect(const std::function<void(PassThroughServer&)>& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    fn(*server_);
  }
  int Count() {
    int n = 0;
    Inspect([&](PassThroughServer& s) { n = s.Count(); });
    return n;
  }
  bool WaitCount(int n, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return kvtest::WaitUntil([&] { return Count() == n; }, timeout);
  }

 private:
  void Run() {
    while (!stop_) {
      std::vector<kv::net::PollEntry> entries;
      {
        std::lock_guard<std::mutex> lock(mu_);
        server_->Service();
        server_->AddWaits(entries);
      }
      (void)kv::net::Poll(entries, std::chrono::milliseconds(5));
    }
  }
  std::mutex settings_mu_;
  DumbRouteSettings settings_;
  std::mutex mu_;
  std::unique_ptr<PassThroughServer> server_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Relays both ways between two sockets until both directions ended; each end of
// stream is passed on with a half close.
inline void Relay(int a, int b) {
  auto pump = [](int from, int to) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!SendAll(to, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    ::shutdown(to, SHUT_WR);
  };
  std::thread up(pump, a, b);
  pump(b, a);
  up.join();
}

// Plays the redirecting provider for a program that connects to it: connects to the
// pass-through port, writes the preamble naming the real destination, then relays.
class PreambleForwarder {
 public:
  PreambleForwarder(int pass_through_port, std::string dest_ip, int dest_port, std::string exe = "curl")
      : server_([=](int program) {
          int proxy = Connect(pass_through_port);
          if (proxy < 0) return;
          if (SendAll(proxy, Preamble(dest_ip, dest_port, exe))) Relay(program, proxy);
          ::close(proxy);
        }) {}
  int port() const { return server_.port(); }

 private:
  TcpServer server_;
};

inline bool HavePython() { return ::access("/usr/bin/python3", X_OK) == 0; }

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stored configuration ("Cfg.cfg", nibble-swapped as the proxy keeps it) that names
// the pass-through server; `reliable` is the value of "Reliable".
inline std::string StoredPassThroughConfig(int dumb_port, const std::string& reliable = "1") {
  std::string text =
      "[legacy]\r\nAuthorization=1\r\nHandleProxy=2\r\nHandleCache=1\r\nHandleAdsOverride=0\r\nPort=3128\r\n"
      "CfgFresh=72\r\nAdjCoeffModem=75\r\nAdjCoeffDsl=75\r\nTimeSmooth=15\r\nReAdj=0\r\nTurbo=2\r\nMaxAge1=180\r\n"
      "MaxRatio1=10\r\nMaxAge2=360\r\nMaxRatio2=20\r\nReliable=" + reliable + "\r\nDumbPort=" +
      std::to_string(dumb_port) +
      "\r\nHzip=0\r\nProxy0=\"0.0.0.0\"\r\nProxy1=\"0.0.0.0\"\r\nDumbProxy=\"127.0.0.1\"\r\nDenialUrl=\"\"\r\n"
      "ReminderUrl=\"\"\r\nAuthExempt=\"kelvarion\"\r\nListDanger=\"\"\r\nMu=\"init\"\r\n[Miscellaneous]\r\n"
      "SpDbUrl=\"\"\r\nSpDbVersion=-1\r\n[Interaction]\r\nMenuIcon=\"\"\r\n";
  kv::SwapNibbles(text.data(), text.size());
  return text;
}

// tools/kv_passthrough_server.py on a free port; ready once it takes connections.
class StandIn {
 public:
  explicit StandIn(const std::string& dest_override, std::vector<std::string> extra = {}) : dir_("kvpt-standin") {
    record_ = dir_.path() / "record.jsonl";
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      int port = kvtest::FreeTcpPort();
      kv::ProcessStart start;
      start.program = "/usr/bin/python3";
      start.args = {KV_SOURCE_DIR "/tools/kv_passthrough_server.py", "--port", std::to_string(port), "--record",
                    record_.string(), "--lifetime", "300", "--idle-timeout", "20"};
      if (!dest_override.empty()) {
        start.args.push_back("--dest-override");
        start.args.push_back(dest_override);
      }
      for (auto& e : extra) start.args.push_back(e);
      auto p = kv::Process::Start(start);
      if (!p) return;
      process_ = std::make_unique<kv::Process>(std::move(*p));
      bool ready = kvtest::WaitUntil(
          [&] {
            if (!process_->IsRunning()) return true;
            int fd = Connect(port);
            if (fd < 0) return false;
            ::close(fd);
            return true;
          },
          std::chrono::seconds(10));
      if (ready && process_->IsRunning()) port_ = port;
    }
  }
  ~StandIn() {
    if (process_) (void)process_->Terminate(0, std::chrono::milliseconds(2000));
  }
  int port() const { return port_; }
  std::string Record() const { return ReadFile(record_); }

 private:
  kvtest::TempDir dir_;
  std::filesystem::path record_;
  std::unique_ptr<kv::Process> process_;
  int port_ = 0;
};

}  // namespace ptpeer
