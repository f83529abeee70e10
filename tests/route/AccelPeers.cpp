/*
 * Starts the routing tests' outside peers as /bin/sh command lines with every proxy variable
 * removed, and exchanges bytes with them over sockets. PeerProcess execs a quoted command with
 * standard output and error sent to files in its temp folder; WaitNumberAfter polls those files
 * for the port the peer prints. PythonOrigin and AccelServer each build a command, start a
 * PeerProcess and block until a port is read, so port() stays -1 or 0 when none appears.
 * AccelServer::Field runs the same tool a second time to pull one field out of the record file the
 * server writes.
 */
#include "AccelPeers.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/SwapNibbles.h"

namespace routetest {

using namespace std::chrono_literals;

// Each embedded quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

namespace {

// Set to nullopt in every child's environment started here, so the peers and shell commands run
// without these variables.
constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

// Paths are built from the KV_SOURCE_DIR macro, so the tools are found under the source tree
// wherever the test runs.
std::string Tool(const char* name) { return std::string(KV_SOURCE_DIR) + "/tools/" + name; }

}  // namespace

// CRLF-separated sections and keys; only Port and Hzip depend on the arguments.
std::string AcceleratedConfig(int accel_port, bool compressed_headers) {
  return "[legacy]\r\nAuthorization=1\r\nHandleProxy=2\r\nHandleCache=1\r\nHandleAdsOverride=0\r\nPort=" +
         std::to_string(accel_port) +
         "\r\nCfgFresh=72\r\nAdjCoeffModem=75\r\nAdjCoeffDsl=75\r\nTimeSmooth=15\r\nReAdj=0\r\nTurbo=2\r\n"
         "MaxAge1=180\r\nMaxRatio1=10\r\nMaxAge2=360\r\nMaxRatio2=20\r\nReliable=1,1\r\nDumbPort=3126\r\nHzip=" +
         (compressed_headers ? "1" : "0") +
         "\r\nProxy0=\"127.0.0.1\"\r\nProxy1=\"0.0.0.0\"\r\nDumbProxy=\"0.0.0.0\"\r\nDenialUrl=\"\"\r\n"
         "ReminderUrl=\"\"\r\nAuthExempt=\"kelvarion\"\r\nListDanger=\"\"\r\nMu=\"init\"\r\n"
         "[Miscellaneous]\r\nSpDbUrl=\"\"\r\nSpDbVersion=-1\r\n[Interaction]\r\nMenuIcon=\"\"\r\n";
}

// The mkdir result is ignored, so an existing data folder is fine; the nibble swap works on a copy
// of the text.
void StoreConfig(const std::string& root, const std::string& config) {
  const std::string data = root + "/data";
  ::mkdir(data.c_str(), 0700);
  std::string bytes = config;
  kv::SwapNibbles(bytes.data(), bytes.size());
  // The temporary stream is flushed and closed at the end of this statement.
  std::ofstream(data + "/Cfg.cfg", std::ios::binary) << bytes;
}

// A missing file yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int RunShell(const std::string& command, std::chrono::milliseconds timeout) {
  kv::ProcessStart start;
  start.program = "/bin/sh";
  start.args = {"-c", command};
  for (const char* v : kProxyVariables) start.env[v] = std::nullopt;
  auto p = kv::Process::Start(start);
  // -1 covers a process that failed to start, a time-out and a missing exit code alike.
  if (!p) return -1;
  if (p->Wait(timeout) == kv::WaitResult::kTimedOut) {
    (void)p->Terminate(-1, 0ms);
    return -1;
  }
  auto code = p->ExitCode();
  return code ? *code : -1;
}

// The name is not quoted, so it must be a plain program name; command -v exits 0 only when it is
// found.
bool HasProgram(const std::string& name) { return RunShell("command -v " + name + " >/dev/null 2>&1", 5s) == 0; }

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A return of 0 also counts as failure, which keeps the loop from spinning.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReadUntilCopies(int fd, std::string_view needle, int count) {
  std::string got;
  auto copies = [&] {
    int n = 0;
    // The search restarts one byte after each hit, so overlapping copies count: "aaa" holds two
    // copies of "aa".
    for (size_t p = got.find(needle); p != std::string::npos; p = got.find(needle, p + 1)) ++n;
    return n;
  };
  // Up to 100 rounds of a 100 ms poll give about 10 s when idle; rounds that receive data count
  // too.
  for (int waited = 0; copies() < count && waited < 100; ++waited) {
    pollfd p{fd, POLLIN, 0};
    // A poll time-out or error just starts the next round.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

PeerProcess::PeerProcess(const std::string& tag, const std::vector<std::string>& command) : dir_(tag) {
  // exec replaces the shell, so the started process is the command itself.
  std::string line = "exec";
  for (const std::string& a : command) line += " " + ShellQuote(a);
  line += " >" + ShellQuote(dir_.str() + "/out") + " 2>" + ShellQuote(dir_.str() + "/err");
  kv::ProcessStart start;
  start.program = "/bin/sh";
  start.args = {"-c", line};
  for (const char* v : kProxyVariables) start.env[v] = std::nullopt;
  auto p = kv::Process::Start(start);
  // If the start fails, process_ stays empty, the destructor does nothing and WaitNumberAfter
  // times out with -1.
  if (p) process_.emplace(std::move(*p));
}

PeerProcess::~PeerProcess() {
  if (process_) (void)process_->Terminate(0, 2000ms);
}

int PeerProcess::WaitNumberAfter(const std::string& prefix, std::chrono::milliseconds timeout) {
  int number = -1;
  kvtest::WaitUntil(
      [&] {
        // Both files are read again on each poll; the prefix may appear anywhere in a line, and
        // the first line holding it decides: a positive number ends the wait, anything else keeps
        // waiting.
        std::istringstream in(ReadFile(dir_.str() + "/out") + ReadFile(dir_.str() + "/err"));
        std::string line;
        while (std::getline(in, line)) {
          size_t at = line.find(prefix);
          if (at != std::string::npos) {
            // atoi stops at the first non-digit, so "listening on 40123 ..." gives 40123.
            number = std::atoi(line.c_str() + at + prefix.size());
            return number > 0;
          }
        }
        return false;
      },
      timeout);
  return number;
}

PythonOrigin::PythonOrigin(const std::string& bind) {
  process_ = std::make_unique<PeerProcess>(
      "route-origin", std::vector<std::string>{"/usr/bin/python3", "-u", "-m", "http.server", "--bind", bind,
                                               "--directory", root_.str(), "0"});
  port_ = process_->WaitNumberAfter(" port ", 15s);
}

AccelServer::AccelServer(int origin_port, const std::vector<std::string>& extra) {
  record_ = record_dir_.str() + "/record.jsonl";
  std::vector<std::string> cmd = {"/usr/bin/python3", "-u", Tool("kv_accel_server.py"), "--port", "0",
                                  "--lifetime", "300", "--record", record_};
  // An origin_port of 0 or less adds no override.
  if (origin_port > 0) {
    cmd.push_back("--origin-override");
    cmd.push_back("127.0.0.1:" + std::to_string(origin_port));
  }
  cmd.insert(cmd.end(), extra.begin(), extra.end());
  process_ = std::make_unique<PeerProcess>("route-accel", cmd);
  port_ = process_->WaitNumberAfter("listening on ", 15s);
}

std::vector<std::string> AccelServer::Field(const std::string& name) const {
  kvtest::TempDir out("route-field");
  const std::string file = out.str() + "/out";
  kv::ProcessStart start;
  start.program = "/bin/sh";
  start.args = {"-c", "exec /usr/bin/python3 " + ShellQuote(Tool("kv_accel_server.py")) + " field " +
                          ShellQuote(record_) + " " + ShellQuote(name) + " >" + ShellQuote(file)};
  std::vector<std::string> lines;
  auto p = kv::Process::Start(start);
  if (!p) return lines;
  // On a failed start or a time-out the result is empty, the same as a field with no recorded
  // values.
  if (p->Wait(kvtest::kPeerWait) == kv::WaitResult::kTimedOut) {
    (void)p->Terminate(-1, 0ms);
    return lines;
  }
  std::istringstream in(ReadFile(file));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace routetest
