#pragma once
// Running real programs in the provider's end-to-end tests: with extra environment,
// libkvws2.so preloaded, their output captured and a time limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kvtest::lsp {

using namespace std::chrono_literals;

inline std::string Build(const std::string& rel) { return std::string(KV_BINARY_DIR) + "/" + rel; }

struct Run {
  int exit = -1;
  std::string out;
  std::string err;  // with captureErr
};

// This process's environment with changes, as "name=value" texts.
inline std::vector<std::string> EnvWith(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : all) envText.push_back(k + "=" + v);
  return envText;
}

// Starts a program in the background with extra environment.
inline pid_t Spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
  std::vector<std::string> envText = EnvWith(env);
  std::vector<char*> envp, args;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) == 0 ? pid : -1;
}

// Runs a program with extra environment, its output (and with captureErr its error
// output, apart) captured, killed after `limit`.
inline Run RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds limit = 60s, bool captureErr = false) {
  std::vector<std::string> envText = EnvWith(env);
  std::vector<char*> envp, args;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);
  int pipefd[2];
  int errfd[2] = {-1, -1};
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  if (captureErr && ::pipe2(errfd, O_CLOEXEC) != 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  if (captureErr) posix_spawn_file_actions_adddup2(&actions, errfd[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (captureErr) ::close(errfd[1]);
  Run r;
  if (rc != 0) {
    ::close(pipefd[0]);
    if (captureErr) ::close(errfd[0]);
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  pollfd p[2] = {{pipefd[0], POLLIN, 0}, {errfd[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open = captureErr ? 2 : 1;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(p, captureErr ? 2 : 1, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(p[i].fd);
        p[i].fd = -1;
        --open;
      } else {
        into[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : p) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// LD_PRELOAD for a program of ours (built like this test) or a foreign one: in a
// sanitizer build a foreign program needs the sanitizer runtime first.
inline std::map<std::string, std::string> PreloadEnv(bool foreign) {
  std::string preload = Build("lib/libkvws2.so");
#ifdef KV_ASAN_RUNTIME
  if (foreign) preload = std::string(KV_ASAN_RUNTIME) + " " + preload;
#endif
  return {{"LD_PRELOAD", preload}, {"ASAN_OPTIONS", "detect_leaks=0"}};
}

// Python lines defining provider(): 1 when the preload's start library in the program
// started the product's provider (the self-contained start has it built in, with no file
// of its own among the program's mappings).
inline const std::string kPythonProviderStarted =
    "import ctypes, os\n"
    "def provider():\n"
    "    for l in open('/proc/self/maps'):\n"
    "        p = l.split()[-1]\n"
    "        if p.endswith(('/libkvws2core.so', '/libkvws2solo.so')):\n"
    "            f = ctypes.CDLL(p, mode=os.RTLD_NOLOAD | os.RTLD_LAZY).Kvws2CoreProvider\n"
    "            f.restype = ctypes.c_char_p\n"
    "            return int(f().endswith(b'/libKvlsp.so'))\n"
    "    return 0\n";

inline void InstallCatalog(const std::string& provider) {
  auto r = RunProgram({Build("bin/kvcatalog"), "install", provider}, {});
  ASSERT_EQ(r.exit, 0);
}


inline bool WaitConnectable(const std::string& ip, int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}


// The ip tool of iproute2; empty when it is missing.
inline std::string IpTool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// Ends a process the test started, and reaps it.
struct KillOnExit {
  pid_t pid;
  ~KillOnExit() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace kvtest::lsp
