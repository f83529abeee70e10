/*
 * Implements the shared test helpers: temporary folders that outlive a failed test, a scoped
 * KV_ROOT, port discovery by binding to port 0, and re-running the test binary as a child with
 * KVTEST_CHILD=1 that is then waited for by polling. KvRootScope builds its folder on TempDir, and
 * SpawnSelf and WaitChild are used as a pair. The other functions are separate file, pipe, shell
 * and polling utilities.
 */
#include "tests/support/TestSupport.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

// environ is read directly so that SpawnSelf can copy the whole current environment into the
// child.
extern char** environ;

namespace kvtest {

TempDir::TempDir(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp, and mkdtemp replaces the six X's, so the tag
  // "kvroot" gives a folder such as /tmp/kvroot-a1B2c3.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
  // mkdtemp rewrites the template in place, so it needs a writable, NUL-terminated buffer rather
  // than the string's const data.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The running test's result decides the cleanup; outside a running test the info is null and the
  // folder is removed.
  bool failed = info && info->result() && info->result()->Failed();
  if (failed) {
    std::fprintf(stderr, "kept for inspection: %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing inside a destructor.
  std::filesystem::remove_all(path_, ec);
}

KvRootScope::KvRootScope() : dir_("kvroot") {
  // Whether KV_ROOT existed is recorded apart from its value, so that an unset variable is unset
  // again rather than set to an empty string.
  if (const char* old = std::getenv("KV_ROOT")) {
    had_old_ = true;
    old_ = old;
  }
  // The overwrite flag 1 replaces any inherited KV_ROOT.
  setenv("KV_ROOT", dir_.str().c_str(), 1);
}

KvRootScope::~KvRootScope() {
  if (had_old_) {
    setenv("KV_ROOT", old_.c_str(), 1);
  } else {
    unsetenv("KV_ROOT");
  }
}

int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the kernel choose a port, and getsockname reads the chosen number back; the result
  // is -1 when bind or getsockname fails.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string SelfPath() {
  char buf[4096];
  // One byte is kept back for the terminator, because readlink does not write one; an empty string
  // results when the link cannot be read.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return buf;
}

bool IsChild() { return std::getenv("KVTEST_CHILD") != nullptr; }

std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool BecomeNobody(const std::vector<gid_t>& groups) {
  constexpr uid_t kNobody = 65534;
  // The order matters: the supplementary groups and the group IDs must change while the process
  // still has root, before setresuid gives it up. The && chain stops at the first call that fails.
  return ::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

int SpawnSelf(const std::string& gtest_filter, const std::map<std::string, std::string>& env) {
  std::string self = SelfPath();
  std::string filter = "--gtest_filter=" + gtest_filter;
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    auto eq = s.find('=');
    std::string name = s.substr(0, eq);
    // Variables the caller overrides and any inherited KVTEST_CHILD are skipped, so each name
    // appears once in the child's environment.
    if (env.count(name) || name == "KVTEST_CHILD") continue;
    envs.push_back(s);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  envs.push_back("KVTEST_CHILD=1");
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  // The only arguments are the binary path and the filter, so the child runs just the named test.
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

int WaitChild(int pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Polling with WNOHANG every 5 ms lets the loop check the deadline between attempts.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    // A failing waitpid, such as for a pid that is not a child, returns -1 at once.
    if (r < 0) return -1;
    // On time-out the child is killed and then reaped, so it does not linger as a zombie.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string CommandOutput(const std::string& command) {
  std::string out;
  // Standard error is redirected inside the shell command itself, so only standard output reaches
  // the pipe.
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string ReadFileText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A stream that could not be opened yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string CurrentTestFilter() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

std::string JoinedLines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

void WriteFileText(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  // Errors from making the folders are ignored; a write that then fails leaves no trace.
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream(file, std::ios::binary) << text;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate is checked before the deadline, so a predicate that already holds returns true
  // even with a zero timeout; otherwise it is polled every 2 ms.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kvtest

namespace kvtest {

TypedInput::TypedInput(const std::string& typed) {
  int fds[2];
  // When pipe fails, in_ and out_ both stay unset, so in() gives -1 and out() gives null.
  if (::pipe(fds) != 0) return;
  for (size_t done = 0; done < typed.size();) {
    // A partial write is continued from where it stopped; an error ends the loop early.
    const ssize_t n = ::write(fds[1], typed.data() + done, typed.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fds[1]);
  in_ = fds[0];
  // The temporary file is removed by the system when it is closed.
  out_ = std::tmpfile();
}

TypedInput::~TypedInput() {
  if (in_ >= 0) ::close(in_);
  if (out_) std::fclose(out_);
}

std::string TypedInput::Written() const {
  std::string text;
  if (!out_) return text;
  // The flush puts buffered output into the file before the rewind, and reading starts again from
  // the beginning, so each call returns everything written so far.
  std::fflush(out_);
  std::rewind(out_);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out_)) > 0;) text.append(buf, n);
  return text;
}

}  // namespace kvtest
