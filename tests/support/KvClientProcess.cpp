/*
 * Runs the proxy program as a child process for the tests and controls it. Start makes a fresh
 * temporary root, writes the requested files into it, and picks two free ports. It strips proxy
 * variables from the environment and may first run kvinitstore. It then starts the program and, if
 * asked, waits until both ports listen, trying again only when the log shows the port was taken.
 * Stop asks the program to exit through a named event and kills it if the deadline passes. The
 * loopback helpers connect to, and exchange data with, the ports the tests open.
 */
#include "tests/support/KvClientProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/NamedEvent.h"
#include "platform/Process.h"

#ifndef KV_BINARY_DIR
#error "KV_BINARY_DIR must name the build tree"
#endif

namespace kvtest {

namespace {

// Start tries this many times, and only when an attempt failed because the port was taken.
constexpr int kStartAttempts = 3;
// Start maps each of these names to no value in the child's environment.
const char* const kProxyVariables[] = {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy",
                                       "HTTP_PROXY", "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY", "NO_PROXY"};

}  // namespace

int ConnectLoopback(int port, std::chrono::milliseconds timeout, unsigned source_address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (source_address != 0x7F000001u) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(source_address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  // poll runs only when connect did not finish at once, and waits up to the timeout for the socket
  // to become writable.
  if (r != 0 && ::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
    ::close(fd);
    return -1;
  }
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Saves the current KV_ROOT, if there is one, so that the destructor can restore it or unset it
// again.
KvClientProcess::RootSwap::RootSwap(const std::string& root) {
  if (const char* old = std::getenv("KV_ROOT")) old_ = old;
  setenv("KV_ROOT", root.c_str(), 1);
}

KvClientProcess::RootSwap::~RootSwap() {
  if (old_) {
    setenv("KV_ROOT", old_->c_str(), 1);
  } else {
    unsetenv("KV_ROOT");
  }
}

KvClientProcess::KvClientProcess() = default;

int KvClientProcess::pid() const { return process_ ? process_->pid() : -1; }

KvClientProcess::~KvClientProcess() {
  if (process_ && process_->IsRunning()) Stop();
}

std::filesystem::path KvClientProcess::ProgramPath() { return std::filesystem::path(KV_BINARY_DIR) / "bin" / "KvClient"; }

// Returns "" on success, otherwise the reason for the failure. Each attempt gets a new root and
// new ports. A failure to start either program returns at once without a retry.
std::string KvClientProcess::Start(const Options& options) {
  std::string why;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    root_ = std::make_unique<TempDir>("kvclient");
    for (const auto& [name, bytes] : options.files) {
      std::filesystem::path to = root_->path() / name;
      std::filesystem::create_directories(to.parent_path());
      std::ofstream(to, std::ios::binary) << bytes;
    }
    proxy_port_ = FreeTcpPort();
    pass_through_port_ = FreeTcpPort();
    kv::ProcessStart start;
    start.program = ProgramPath();
    start.args = {"-ok"};
    if (options.capture_stderr) {
      // The shell gives way to the proxy (exec), so the process is the proxy itself.
      start.program = "/bin/sh";
      // The shell receives the program path as $0 and the stderr file in the root as $1.
      start.args = {"-c", "exec \"$0\" -ok 2>\"$1\"", ProgramPath().string(), (root_->path() / "stderr.txt").string()};
    }
    start.working_dir = root_->path();
    for (const char* v : kProxyVariables) start.env[v] = std::nullopt;
    start.env["KV_ROOT"] = root_->str();
    start.env["KV_PROXY_PORT"] = std::to_string(proxy_port_);
    start.env["KV_PASSTHROUGH_PORT"] = std::to_string(pass_through_port_);
    start.env["KV_LOG"] = "on";
    start.env["KV_LOG_FLUSH"] = "1";
    // Caller variables are applied last, so they override the defaults set above.
    for (const auto& [k, v] : options.env) start.env[k] = v;
    if (options.initial_parental_store) {
      kv::ProcessStart init;
      init.program = std::filesystem::path(KV_BINARY_DIR) / "bin" / "kvinitstore";
      init.env["KV_ROOT"] = root_->str();
      auto ip = kv::Process::Start(init);
      if (!ip) return "cannot start " + init.program.string() + ": " + ip.error().message();
      // kvinitstore must exit with status 0 within 60 s before the proxy is started.
      if (ip->Wait(std::chrono::seconds(60)) != kv::WaitResult::kExited || ip->ExitCode().value_or(-1) != 0)
        return "kvinitstore failed";
    }
    if (options.prepare) options.prepare(root_->path());
    auto p = kv::Process::Start(start);
    if (!p) return "cannot start " + start.program.string() + ": " + p.error().message();
    process_ = std::make_unique<kv::Process>(std::move(*p));
    if (!options.wait_ready) return {};
    if (WaitReady(options.ready_timeout)) return {};
    // A port chosen by FreeTcpPort can be taken by someone else before the proxy binds it. Only
    // that case, read from the proxy's log, leads to another attempt.
    bool port_taken = LogText().find("socket error 10048") != std::string::npos;
    why = port_taken ? "port taken" : "the proxy did not take connections in time";
    Kill();
    if (!port_taken) break;
  }
  return why;
}

bool KvClientProcess::WaitReady(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool browser_port = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_ || !process_->IsRunning()) return false;
    if (!browser_port) {
      // The browser port is tested with a real connection, and only until the first success.
      int fd = ConnectLoopback(proxy_port_, std::chrono::milliseconds(200));
      if (fd >= 0) {
        ::close(fd);
        browser_port = true;
      }
    }
    // The pass-through port opens after the browser port; a program that connects to
    // it before is refused.
    if (browser_port && ListensOn(pass_through_port_)) return true;
    // Refused at once while the proxy is still starting: look again shortly.
    process_->Wait(std::chrono::milliseconds(10));
  }
  return false;
}

// Reports whether a socket held by this process listens on the port, using /proc and without
// connecting.
bool KvClientProcess::ListensOn(int port) const {
  if (!process_ || port <= 0) return false;
  const std::string proc = "/proc/" + std::to_string(process_->pid());
  // The system's listening TCP sockets on the port: "local_address" is "ADDR:PORT" in
  // hexadecimal, "st" 0A is LISTEN, the tenth field the socket's inode.
  std::set<std::string> inodes;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    // The first line of each table is a header and is skipped.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      // The port after the last colon is parsed as hexadecimal, e.g. "0100007F:1F90" gives 8080.
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
    }
  }
  if (inodes.empty()) return false;
  // One of them must be the proxy's own.
  std::error_code ec;
  std::filesystem::directory_iterator it(proc + "/fd", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (link_ec || target.size() < 10 || target.rfind("socket:[", 0) != 0) continue;
    // A link such as "socket:[123]" loses its 8-character prefix and the closing bracket. That is
    // why a link must have at least 10 characters, enough for one digit.
    if (inodes.count(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

std::optional<int> KvClientProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (!process_) return std::nullopt;
  if (process_->Wait(timeout) != kv::WaitResult::kExited) return std::nullopt;
  return process_->ExitCode();
}

bool KvClientProcess::IsRunning() { return process_ && process_->IsRunning(); }

// Returns nullopt if the program was never started. Returns the stored exit code if it has already
// exited. Otherwise it returns nullopt after a kill when the exit event was not obeyed within the
// deadline.
std::optional<int> KvClientProcess::Stop(std::chrono::milliseconds deadline) {
  if (!process_) return std::nullopt;
  if (!process_->IsRunning()) return process_->ExitCode();
  (void)SetEvent("KelvarionExit");
  if (auto code = WaitExit(deadline)) return code;
  Kill();
  return std::nullopt;
}

void KvClientProcess::Kill() {
  if (process_ && process_->IsRunning()) (void)process_->Terminate(137, std::chrono::milliseconds(0));
}

std::error_code KvClientProcess::SetEvent(const std::string& name) {
  return WithRoot([&]() -> std::error_code {
    auto e = kv::NamedEvent::Open(name);
    if (!e) return e.error();
    return e->Set();
  });
}

bool KvClientProcess::EventExists(const std::string& name) {
  return WithRoot([&] { return static_cast<bool>(kv::NamedEvent::Open(name)); });
}

std::string KvClientProcess::StderrText() const {
  if (!root_) return {};
  std::ifstream in(root_->path() / "stderr.txt", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string KvClientProcess::LogText() const {
  if (!root_) return {};
  // The proxy's log under the root. Returns an empty string when there is no root or no such file.
  std::ifstream in(root_->path() / "data" / "logs" / "cplog.txt", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ExchangeLoopback(int port, const std::string& request) {
  int fd = ConnectLoopback(port, std::chrono::milliseconds(5000));
  if (fd < 0) return "(no connection)";
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t off = 0;
  while (off < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[8192];
  // Reads until the peer closes, an error occurs or the receive timeout expires. Whatever arrived
  // by then is returned.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace kvtest
