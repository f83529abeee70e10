/*
 * Starts, waits for, signals and lists processes on Linux. Process::Start builds argv and the
 * environment, then uses posix_spawn for the caller's own user or a fork-and-exec path that drops
 * to another user; each child is tracked by pid plus, where the kernel offers one, a process
 * descriptor used for signals and waits that cannot hit a reused id. A Process that goes away
 * before its child is reaped puts the pid on a shared orphan list, which ReapOrphans, run from
 * Start and Release, clears as those children end. The free functions read /proc to list, find,
 * watch and terminate processes that need not be children of this one.
 */
#include "platform/Process.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace kv {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

namespace {

// How long a process that got SIGKILL may take to be gone before Terminate gives up.
constexpr milliseconds kKillWait{10000};
// Step of the waits where the kernel offers no process descriptor.
constexpr milliseconds kPollStep{5};

std::error_code Errno(int e) { return std::error_code(e, std::generic_category()); }

int OpenPidFd(ProcessId pid) {
#ifdef SYS_pidfd_open
  // Returns -1 on failure; callers then fall back to kill and to polling.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

int SignalProcess(ProcessId pid, int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  // Through the descriptor the signal cannot reach a newer process that got the same id.
  if (pidfd >= 0) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0) return 0;
    // ENOSYS means the kernel lacks the call, so kill is tried; other errors stay in errno.
    if (errno != ENOSYS) return -1;
  }
#endif
  return ::kill(pid, sig);
}

// Time left before a deadline, as a poll time-out (-1 forever).
int PollTimeout(bool forever, Steady::time_point deadline) {
  if (forever) return -1;
  // Rounded up, so 0.3 ms left waits 1 ms instead of returning at once with 0; clamped into poll's
  // int range.
  auto left = std::chrono::ceil<milliseconds>(deadline - Steady::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits until a process descriptor is readable (the process ended). True when it is.
bool WaitPidFd(int pidfd, milliseconds timeout) {
  const bool forever = timeout.count() < 0;
  const auto deadline = forever ? Steady::time_point::max() : Steady::now() + timeout;
  for (;;) {
    pollfd p{pidfd, POLLIN, 0};
    int n = ::poll(&p, 1, PollTimeout(forever, deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    // EINTR loops with the time left recomputed; any other poll error counts as not ended.
    if (errno != EINTR) return false;
  }
}

// Children whose Process object went away while they ran; reaped when they end.
std::mutex g_orphans_mutex;
std::vector<ProcessId> g_orphans;

void ReapOrphans() {
  std::lock_guard<std::mutex> lock(g_orphans_mutex);
  std::erase_if(g_orphans, [](ProcessId pid) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Dropped from the list once reaped, or once waitpid says it is no child of ours (ECHILD); one
    // still running stays.
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

std::vector<std::string> BuildEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string name(kv.substr(0, kv.find('=')));
    // Inherited entries named in changes are dropped, including those the changes remove; an entry
    // with no '=' is named by its whole text.
    if (changes.count(name) == 0) out.emplace_back(kv);
  }
  for (const auto& [name, value] : changes) {
    // A nullopt value removes the variable; set values follow the inherited ones in name order, as
    // std::map iterates.
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

std::vector<char*> PointersOf(std::vector<std::string>& strings) {
  std::vector<char*> p;
  p.reserve(strings.size() + 1);
  // The pointers point into strings, which must outlive them and not change size; the final
  // nullptr ends the list for exec.
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// State letter and parent id from /proc/<pid>/stat ("pid (comm) S ppid ...").
bool ReadStat(ProcessId pid, char* state, ProcessId* parent) {
  // Read whole: the name in parentheses may hold ')' and line breaks of its own. The
  // process may end while it is read (ESRCH): that is a failed read, not an exception.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string line;
  char buf[1024];
  ssize_t n;
  while ((n = RetryOnEintr([&] { return ::read(fd, buf, sizeof buf); })) > 0) line.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The last ')' ends the name: "12 (a) b) S 1 ..." gives state S and parent 1.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  long long ppid = 0;
  if (!(rest >> *state >> ppid)) return false;
  if (parent) *parent = static_cast<ProcessId>(ppid);
  return true;
}

fs::path ProgramOf(ProcessId pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  fs::path exe = fs::read_symlink(base + "/exe", ec);
  if (!ec) {
    // A program file replaced or removed while it runs.
    std::string s = exe.string();
    constexpr std::string_view kDeleted = " (deleted)";
    // "/usr/bin/x (deleted)" gives /usr/bin/x.
    if (s.size() > kDeleted.size() && s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
    return s;
  }
  // Without a readable exe link (another user's process, or a kernel thread) the first argument of
  // cmdline is used; a kernel thread's is empty.
  std::ifstream in(base + "/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view WithoutExe(std::string_view name) {
  constexpr std::string_view kExe = ".exe";
  // The strict length check keeps ".exe" alone as it is; "Setup.EXE" gives "Setup".
  if (name.size() > kExe.size()) {
    std::string_view tail = name.substr(name.size() - kExe.size());
    if (std::equal(tail.begin(), tail.end(), kExe.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      return name.substr(0, name.size() - kExe.size());
    }
  }
  return name;
}

}  // namespace

namespace {

// Starts a program as another user: fork, drop to the user, exec. The child calls only
// async-signal-safe functions; an exec failure comes back through a close-on-exec pipe.
Result<ProcessId> StartAsUser(const ProcessStart& start, uid_t uid, std::vector<char*>& argv,
                              std::map<std::string, std::optional<std::string>> env) {
  if (::geteuid() != 0) return Errno(EPERM);
  // Everything the child needs (groups, environment, argv, folder) is prepared before fork, since
  // the child calls only async-signal-safe functions.
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return Errno(EINVAL);
  const gid_t gid = pw.pw_gid;
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  // When 64 groups are too few, getgrouplist reports the needed count for a second try; if that
  // fails too, the child gets no supplementary groups.
  if (::getgrouplist(pw.pw_name, gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(pw.pw_name, gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<size_t>(std::max(count, 0)));
  // try_emplace keeps any HOME, USER or LOGNAME the caller gave.
  env.try_emplace("HOME", std::string(pw.pw_dir));
  env.try_emplace("USER", std::string(pw.pw_name));
  env.try_emplace("LOGNAME", std::string(pw.pw_name));
  std::vector<std::string> env_strings = BuildEnvironment(env);
  std::vector<char*> envp = PointersOf(env_strings);
  const std::string dir = start.working_dir.string();
  // A program name without '/' is looked up along PATH.
  const bool search = start.program.string().find('/') == std::string::npos;

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Errno(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return Errno(err);
  }
  if (pid == 0) {
    int err = 0;
    // chdir runs while still root, and groups, then group, then user are dropped in that order,
    // since after setresuid the process can no longer change its groups.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) err = errno;
    if (!err && ::setgroups(groups.size(), groups.data()) != 0) err = errno;
    if (!err && ::setresgid(gid, gid, gid) != 0) err = errno;
    if (!err && ::setresuid(uid, uid, uid) != 0) err = errno;
    if (!err) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      // Signal handlers go back to default and none stays blocked, as on the posix_spawn path;
      // close_range then marks every descriptor from 3 up close-on-exec, so the new program keeps
      // only 0, 1 and 2.
      for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
      (void)::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
      if (search) {
        ::execvpe(argv[0], argv.data(), envp.data());
      } else {
        ::execve(argv[0], argv.data(), envp.data());
      }
      // Reached only when exec failed, or earlier when a step before it failed.
      err = errno;
    }
    (void)!::write(pipefd[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  // With the write end closed here, a successful exec closes the child's copy and read returns 0;
  // a full int means the child reported an error and exited.
  int err = 0;
  const ssize_t n = RetryOnEintr([&] { return ::read(pipefd[0], &err, sizeof err); });
  ::close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    // The failed child is reaped before its error is returned.
    RetryOnEintr([&] { return ::waitpid(pid, &status, 0); });
    return Errno(err);
  }
  return pid;
}

}  // namespace

Result<Process> Process::Start(const ProcessStart& start) {
  ReapOrphans();
  if (start.program.empty()) return Errno(ENOENT);
  if (start.user && *start.user != ::geteuid()) {
    // Handing on descriptors is supported only on the posix_spawn path.
    if (!start.descriptors.empty()) return Errno(EINVAL);
    std::vector<std::string> argv_strings;
    argv_strings.push_back(start.program.string());
    argv_strings.insert(argv_strings.end(), start.args.begin(), start.args.end());
    std::vector<char*> argv = PointersOf(argv_strings);
    auto pid = StartAsUser(start, *start.user, argv, start.env);
    if (!pid) return pid.error();
    // OpenPidFd may give -1; the Process then works by pid alone.
    return Process(*pid, OpenPidFd(*pid));
  }

  std::vector<std::string> argv_strings;
  argv_strings.push_back(start.program.string());
  argv_strings.insert(argv_strings.end(), start.args.begin(), start.args.end());
  std::vector<char*> argv = PointersOf(argv_strings);
  std::vector<std::string> env_strings = BuildEnvironment(start.env);
  std::vector<char*> envp = PointersOf(env_strings);

  // Each descriptor handed on is first copied above every number asked for: no copy
  // into place then overwrites another one still to be copied, and each copy into place
  // is a real one (which clears close-on-exec), never a descriptor onto itself.
  int highest = 2;
  for (const auto& d : start.descriptors) {
    if (d.number < 0 || d.fd < 0) return Errno(EINVAL);
    // highest starts at 2 so copies never land on the standard descriptors: asking for fd 5 puts
    // its copy at 6 or above.
    highest = std::max(highest, d.number);
  }
  struct Copies {
    std::vector<int> fds;
    // Closes the parent's copies on every return, after spawn or on failure.
    ~Copies() {
      for (int fd : fds) ::close(fd);
    }
  } copies;
  for (const auto& d : start.descriptors) {
    const int fd = ::fcntl(d.fd, F_DUPFD_CLOEXEC, highest + 1);
    if (fd < 0) return Errno(errno);
    copies.fds.push_back(fd);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);

  // The posix_spawn calls return an error number rather than setting errno, so rc carries it to
  // Errno.
  int rc = 0;
  if (!start.working_dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&actions, start.working_dir.c_str());
  }
  // Pairs copy i with descriptor i, as both loops walk start.descriptors in the same order.
  for (size_t i = 0; rc == 0 && i < copies.fds.size(); ++i) {
    rc = posix_spawn_file_actions_adddup2(&actions, copies.fds[i], start.descriptors[i].number);
  }
  // Only the standard descriptors and those asked for are handed on.
  for (int fd = 3; rc == 0 && fd <= highest; ++fd) {
    const bool asked = std::any_of(start.descriptors.begin(), start.descriptors.end(),
                                   [&](const ProcessStart::Descriptor& d) { return d.number == fd; });
    // Descriptors 3 to highest that were not asked for are closed; closefrom handles everything
    // above, including the copies.
    if (!asked) rc = posix_spawn_file_actions_addclose(&actions, fd);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);
  // This process ignores SIGPIPE and may block signals; the new program starts clean.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  if (rc == 0) {
    const bool search = start.program.string().find('/') == std::string::npos;
    rc = search ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Errno(rc);
  return Process(pid, OpenPidFd(pid));
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      pidfd_(other.pidfd_),
      exit_code_(other.exit_code_),
      terminate_code_(other.terminate_code_),
      terminate_signal_(other.terminate_signal_) {
  // The moved-from object keeps no pid or descriptor, so its Release adds no orphan and closes
  // nothing.
  other.pid_ = -1;
  other.pidfd_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The current child is released first, as in the destructor.
    Release();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    exit_code_ = other.exit_code_;
    terminate_code_ = other.terminate_code_;
    terminate_signal_ = other.terminate_signal_;
    other.pid_ = -1;
    other.pidfd_ = -1;
  }
  return *this;
}

Process::~Process() { Release(); }

void Process::Release() {
  // A child not yet ended is not waited for: it goes on the orphan list and is reaped later by
  // ReapOrphans.
  if (pid_ > 0 && !exit_code_ && !Reap(false)) {
    std::lock_guard<std::mutex> lock(g_orphans_mutex);
    g_orphans.push_back(pid_);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pid_ = -1;
  pidfd_ = -1;
  ReapOrphans();
}

bool Process::Reap(bool block) {
  // A known exit code is returned without another waitpid.
  if (exit_code_) return true;
  int status = 0;
  pid_t r = RetryOnEintr([&] { return ::waitpid(pid_, &status, block ? 0 : WNOHANG); });
  if (r == 0) return false;
  if (r < 0) {
    // Reaped elsewhere (SIGCHLD ignored): ended, code unknown.
    exit_code_ = -1;
    return true;
  }
  if (WIFEXITED(status)) {
    exit_code_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // A kill that Terminate asked for reports the code it was given; any other signal gives 128
    // plus its number, so SIGSEGV (11) gives 139.
    exit_code_ = (terminate_code_ && (sig == SIGKILL || sig == terminate_signal_)) ? *terminate_code_
                                                                                   : 128 + sig;
  } else {
    return false;
  }
  return true;
}

WaitResult Process::Wait(milliseconds timeout) {
  if (pid_ <= 0 || Reap(false)) return WaitResult::kExited;
  if (timeout.count() < 0) {
    // A negative timeout blocks until the child is reaped.
    Reap(true);
    return WaitResult::kExited;
  }
  if (pidfd_ >= 0) {
    // Readable means ended, so the blocking reap returns at once; on time-out one last
    // non-blocking reap catches an end right at the deadline.
    if (!WaitPidFd(pidfd_, timeout)) return Reap(false) ? WaitResult::kExited : WaitResult::kTimedOut;
    return Reap(true) ? WaitResult::kExited : WaitResult::kTimedOut;
  }
  const auto deadline = Steady::now() + timeout;
  while (!Reap(false)) {
    const auto now = Steady::now();
    if (now >= deadline) return WaitResult::kTimedOut;
    // Without a descriptor the child is polled every 5 ms, never sleeping past the deadline.
    std::this_thread::sleep_for(std::min<Steady::duration>(kPollStep, deadline - now));
  }
  return WaitResult::kExited;
}

bool Process::IsRunning() { return pid_ > 0 && !Reap(false); }

std::optional<int> Process::ExitCode() {
  if (pid_ > 0) Reap(false);
  return exit_code_;
}

std::error_code Process::Terminate(int exit_code, milliseconds grace) {
  if (!IsRunning()) return {};
  terminate_code_ = exit_code;
  // With no grace period only SIGKILL is sent, and terminate_signal_ is left as it was.
  if (grace.count() > 0) {
    terminate_signal_ = SIGTERM;
    // A failed signal to a process that has meanwhile ended counts as success.
    if (SignalProcess(pid_, pidfd_, SIGTERM) != 0 && IsRunning()) return Errno(errno);
    if (Wait(grace) == WaitResult::kExited) return {};
  }
  if (SignalProcess(pid_, pidfd_, SIGKILL) != 0 && IsRunning()) return Errno(errno);
  // ETIMEDOUT when even SIGKILL leaves the child running past kKillWait.
  return Wait(kKillWait) == WaitResult::kExited ? std::error_code() : Errno(ETIMEDOUT);
}

ProcessId CurrentProcessId() { return ::getpid(); }

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    // Only all-digit names in /proc are processes; others such as "self" fail the check.
    if (end == d->d_name || *end != '\0' || pid <= 0) continue;
    ProcessEntry e;
    e.pid = static_cast<ProcessId>(pid);
    char state = 0;
    if (!ReadStat(e.pid, &state, &e.parent_pid)) continue;  // gone meanwhile
    e.program = ProgramOf(e.pid);
    if (e.program.empty()) continue;  // kernel thread, or gone meanwhile
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  // readdir order is unspecified, so entries are sorted by pid.
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

bool IsSameProgramName(std::string_view a, std::string_view b) {
  a = WithoutExe(BaseName(a));
  b = WithoutExe(BaseName(b));
  // Compares base names case-insensitively with any ".exe" dropped: "/usr/bin/Foo" and
  // "C:\x\foo.exe" match.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::vector<ProcessEntry> FindProcessesByName(std::string_view name) {
  std::vector<ProcessEntry> all = ListProcesses();
  std::vector<ProcessEntry> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out),
               [&](const ProcessEntry& e) { return IsSameProgramName(e.program.string(), name); });
  return out;
}

bool IsProcessAlive(ProcessId pid) {
  if (pid <= 0) return false;
  // EPERM means the process exists but this one may not signal it, so it still counts.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  char state = 0;
  if (!ReadStat(pid, &state, nullptr)) return false;
  // A zombie (Z) or dead (X, x) process counts as ended even before it is reaped.
  return state != 'Z' && state != 'X' && state != 'x';
}

WaitResult WaitForProcessExit(ProcessId pid, milliseconds timeout) {
  if (!IsProcessAlive(pid)) return WaitResult::kExited;
  // Works for any process, not only children: a process descriptor becomes readable when the
  // process ends.
  int fd = OpenPidFd(pid);
  if (fd >= 0) {
    const bool ended = WaitPidFd(fd, timeout);
    ::close(fd);
    return ended ? WaitResult::kExited : WaitResult::kTimedOut;
  }
  const bool forever = timeout.count() < 0;
  const auto deadline = forever ? Steady::time_point::max() : Steady::now() + timeout;
  // Without a descriptor the /proc check is repeated every 5 ms.
  while (IsProcessAlive(pid)) {
    const auto now = Steady::now();
    if (now >= deadline) return WaitResult::kTimedOut;
    std::this_thread::sleep_for(std::min<Steady::duration>(kPollStep, deadline - now));
  }
  return WaitResult::kExited;
}

std::error_code TerminateProcess(ProcessId pid, milliseconds grace) {
  // A pid of 0 or below would reach process groups through kill, so it is refused.
  if (pid <= 0) return Errno(EINVAL);
  // A process cannot wait for its own end.
  if (pid == ::getpid()) return Errno(EDEADLK);
  // A process that is gone (ESRCH) or may not be signalled (EPERM) fails here.
  if (::kill(pid, 0) != 0) return Errno(errno);
  if (!IsProcessAlive(pid)) return {};  // ended already, only not yet reaped
  const int fd = OpenPidFd(pid);
  auto wait = [&](milliseconds t) {
    if (fd >= 0) return WaitPidFd(fd, t);
    return WaitForProcessExit(pid, t) == WaitResult::kExited;
  };
  std::error_code result;
  bool ended = false;
  if (grace.count() > 0) {
    if (SignalProcess(pid, fd, SIGTERM) != 0) {
      result = Errno(errno);
      // ESRCH on SIGTERM means it ended by itself; SIGKILL is then skipped.
      ended = result == std::errc::no_such_process;
    } else {
      ended = wait(grace);
    }
  }
  if (!ended && !result) {
    if (SignalProcess(pid, fd, SIGKILL) != 0) {
      result = Errno(errno);
    } else if (!wait(kKillWait)) {
      result = Errno(ETIMEDOUT);
    }
  }
  if (fd >= 0) ::close(fd);
  if (result == std::errc::no_such_process) return {};  // it ended by itself meanwhile
  return result;
}

}  // namespace kv
