#pragma once
// Running other programs from a test: with extra environment, output captured, killed
// after a limit; or in the background with the first line of its output read back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace kvtest {

struct RunResult {
  int exit = -1;
  std::string out;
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

// Starts a program; its stdout goes to *outFd (when given) through a pipe.
inline pid_t SpawnProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          int* outFd = nullptr) {
  std::vector<std::string> envText = EnvWith(env);
  std::vector<char*> envp, args;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);
  int pipefd[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFd != nullptr) {
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (outFd != nullptr) {
    ::close(pipefd[1]);
    if (rc != 0) ::close(pipefd[0]);
    *outFd = rc == 0 ? pipefd[0] : -1;
  }
  return rc == 0 ? pid : -1;
}

// Reads from fd until `limit` or its end; stops early once `until` (when not empty)
// has been read.
inline std::string ReadOutput(int fd, std::chrono::milliseconds limit, const std::string& until = {}) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (!until.empty() && out.find(until) != std::string::npos) break;
  }
  return out;
}

// Runs a program to its end (killed after `limit`); exit code 128+signal when killed.
inline RunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  RunResult r;
  int fd = -1;
  const pid_t pid = SpawnProgram(argv, env, &fd);
  if (pid < 0) return r;
  const auto started = std::chrono::steady_clock::now();
  r.out = ReadOutput(fd, limit);
  ::close(fd);
  if (std::chrono::steady_clock::now() - started >= limit) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// A background program, ended (SIGTERM, then waited for) with the object.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    pid_ = SpawnProgram(argv, env, &fd_);
  }
  ~BackgroundProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;
  // Its output until `text` was seen (or the limit).
  std::string ReadUntil(const std::string& text, std::chrono::milliseconds limit) {
    return fd_ < 0 ? std::string() : ReadOutput(fd_, limit, text);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace kvtest
