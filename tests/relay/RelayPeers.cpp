/*
 * Starts the real programs the relay tests talk to and gives back what they produced. Shell
 * commands run under /bin/sh with the proxy variables removed. The Python origin and nginx are
 * Peer subclasses, and curl runs return their status and body through files. Each origin
 * constructor leaves port_ positive only after a loopback connect to it has succeeded, so ok()
 * tells whether the peer can be used. Curl builds one shell line per run and reads back the two
 * files that run wrote, named from a process-wide counter.
 */
#include "tests/relay/RelayPeers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/KvClientProcess.h"

namespace relaytest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int RunShell(const std::string& command, std::chrono::milliseconds timeout) {
  kv::ProcessStart start;
  start.program = "/bin/sh";
  start.args = {"-c", command};
  // Both spellings of each proxy variable are given no value in the child's environment. A curl or
  // wget started here then uses only the proxy on its own command line.
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                        "no_proxy", "NO_PROXY"}) {
    start.env[v] = std::nullopt;
  }
  auto p = kv::Process::Start(start);
  // A start failure, a time-out and a missing exit code all give -1. Shell exit statuses are 0 to
  // 255, so -1 never clashes with a real one.
  if (!p) return -1;
  if (p->Wait(timeout) == kv::WaitResult::kTimedOut) {
    (void)p->Terminate(-1, 0ms);
    return -1;
  }
  auto code = p->ExitCode();
  return code ? *code : -1;
}

std::string ReadFile(const std::string& path) {
  // A missing file gives an empty string rather than an error. Curl reads its files even after
  // curl itself has failed.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool HasProgram(const std::string& name) {
  // command -v is a shell builtin, so no separate program is needed to test for one. The name goes
  // into the line unquoted.
  return RunShell("command -v " + name + " >/dev/null 2>&1", kvtest::kPeerWait) == 0;
}

Peer::~Peer() {
  // Only a peer whose process started has one to stop.
  if (process_) (void)process_->Terminate(0, 2000ms);
}

// Tries a loopback connect of up to 200 ms per round. It gives up early when there is no process
// or the process has ended. With port_ not positive, it never connects and returns false.
bool Peer::WaitListening(std::chrono::milliseconds timeout) {
  bool listening = false;
  // A peer that ended (its port taken meanwhile, for one) is not waited for.
  kvtest::WaitUntil(
      [&] {
        const int fd = port_ > 0 ? kvtest::ConnectLoopback(port_, 200ms) : -1;
        if (fd >= 0) {
          ::close(fd);
          listening = true;
        }
        // The wait ends both on success and when there is nothing left to wait for; `listening`
        // tells the two apart.
        return listening || !process_ || !process_->IsRunning();
      },
      timeout);
  return listening;
}

PythonOrigin::PythonOrigin() {
  dir_ = std::make_unique<kvtest::TempDir>("relay-origin");
  const std::string port_file = dir_->str() + "/port";
  kv::ProcessStart start;
  start.program = "/usr/bin/python3";
  // The script is told where to write the port it picked; the test reads the port from that file.
  start.args = {std::string(KV_SOURCE_DIR) + "/tests/relay/relay_origin.py", "--port-file", port_file};
  auto p = kv::Process::Start(start);
  if (!p) return;
  process_.emplace(std::move(*p));
  // If the file never appears within kPeerWait, port_ stays -1 and ok() is false.
  if (!kvtest::WaitUntil([&] { return fs::exists(port_file) || !process_->IsRunning(); }, kvtest::kPeerWait)) return;
  // An empty file gives 0, which ok() also rejects.
  port_ = std::atoi(ReadFile(port_file).c_str());
  if (!WaitListening(kvtest::kPeerWait)) port_ = -1;
}

NginxOrigin::NginxOrigin() {
  dir_ = std::make_unique<kvtest::TempDir>("relay-nginx");
  const std::string d = dir_->str();
  // nginx's workers may run as another user: they must read the files.
  ::chmod(d.c_str(), 0755);
  fs::create_directories(d + "/www");
  fs::create_directories(d + "/tmp");
  ::chmod((d + "/www").c_str(), 0755);
  // Each attempt takes a fresh free port, since one found free may be taken before nginx binds it.
  // A program that cannot be started returns at once.
  for (int attempt = 0; attempt < 3 && port_ <= 0; ++attempt) {
    int port = kvtest::FreeTcpPort();
    std::ofstream conf(d + "/nginx.conf");
    // "daemon off" keeps nginx in the foreground, so the started process is the one waited on and
    // terminated. Every path points under d, and "user root" is added only when running as root.
    conf << "daemon off;\nworker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
         << (::geteuid() == 0 ? "user root;\n" : "") << "events { worker_connections 1024; }\n"
         << "http {\n  access_log " << d << "/access.log;\n"
         << "  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/tmp/scgi;\n  keepalive_requests 10000;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << d << "/www;\n"
         << "    location /gz/ { gzip on; gzip_types *; gzip_min_length 1; }\n  }\n}\n";
    // The file is closed so its contents are complete before nginx reads it.
    conf.close();
    kv::ProcessStart start;
    start.program = "nginx";
    start.args = {"-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"};
    auto p = kv::Process::Start(start);
    if (!p) return;
    process_.emplace(std::move(*p));
    // port_ is set before WaitListening, which connects to port_.
    port_ = port;
    if (!WaitListening(kvtest::kPeerWait)) {
      (void)process_->Terminate(0, 1000ms);
      process_.reset();
      // Setting port_ to -1 lets the loop condition allow another attempt.
      port_ = -1;
    }
  }
}

std::string NginxOrigin::root() const { return dir_->str() + "/www"; }

CurlResult Curl(const std::string& args, const std::string& url, int proxy_port, const std::string& work,
                std::chrono::milliseconds timeout) {
  // One counter is shared by every call in the process. The atomic keeps tags distinct when the
  // E2e slow-reader thread runs curl at the same time as the main thread.
  static std::atomic<int> serial{0};
  const std::string tag = work + "/curl" + std::to_string(++serial);
  // The args come after this --max-time on the line, so a "--max-time 5" in them is the later one.
  std::string cmd = "curl -s --max-time 60 " + args;
  // --noproxy '' empties the no-proxy list, so loopback URLs still go through -x.
  if (proxy_port > 0) cmd += " --noproxy '' -x 127.0.0.1:" + std::to_string(proxy_port);
  // The three-digit status goes to stdout, redirected into .status, and the body goes to .body. A
  // run with no answer writes "000".
  cmd += " -o " + tag + ".body -w '%{http_code}' '" + url + "' > " + tag + ".status";
  CurlResult r;
  r.exit_code = RunShell(cmd, timeout);
  r.status = ReadFile(tag + ".status");
  r.body = ReadFile(tag + ".body");
  return r;
}

}  // namespace relaytest
