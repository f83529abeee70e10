#pragma once
// Processes: starting a program, waiting for it with a time-out, its exit code,
// ending it, and the list of running processes with their program files (/proc).
// The running program's own file and folder are ProgramPath() and ProgramFolder()
// (platform/Paths.h).
//
// Exit codes. A program that returns or calls exit() has that code (0..255). Linux
// cannot impose an exit code on another process the way TerminateProcess(code) does:
// ending a process sends SIGTERM, then SIGKILL when it has not ended within the grace
// time. A Process object whose Terminate ended its child by one of these signals
// reports the code given to Terminate (a program that catches SIGTERM and exits keeps
// its own code); any other death by signal N reports 128 + N (as shells do), and so
// does a process ended by TerminateProcess(pid) to the parent that waits for it.
//
// Waits use the real time of the system (a test's manual clock does not stop a real
// process), and always take a time-out.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"
#include "platform/Result.h"

namespace kv {

using ProcessId = pid_t;

inline constexpr std::chrono::milliseconds kWaitForever{-1};
// How long a process asked to end (SIGTERM) gets before it is killed (SIGKILL).
inline constexpr std::chrono::milliseconds kDefaultTerminateGrace{2000};

// What to start.
struct ProcessStart {
  // The program: a path with a '/' is used as it is; a bare name is searched in PATH.
  std::filesystem::path program;
  // The arguments after the program name (argv[1] ...).
  std::vector<std::string> args;
  // Changes to the inherited environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // The new process's working folder; empty: the caller's.
  std::filesystem::path working_dir;
  // Runs the program as this user (root starting a program for a desktop user): its
  // uid, primary group and supplementary groups, and HOME, USER and LOGNAME from the
  // user database unless `env` sets them. Unset: the caller's user. Giving a user
  // other than the caller's takes root (EPERM); an unknown user is EINVAL.
  std::optional<uid_t> user;
  // Descriptors of this process handed on under a number of the new program's choosing:
  // {number in the new program, descriptor here}. A number 0, 1 or 2 replaces that
  // standard descriptor. Not with `user` (EINVAL).
  struct Descriptor {
    int number;
    int fd;
  };
  std::vector<Descriptor> descriptors;
};

enum class WaitResult { kExited, kTimedOut };

// A child process this process started. It keeps running when the object goes away
// (as a Windows process outlives its handle); it is then reaped in the background of
// later calls, without anybody learning its exit code. Not thread-safe: one thread
// uses one object.
class KV_PLATFORM_API Process {
 public:
  // Starts the program. Failures: ENOENT (no such program), EACCES (not executable),
  // or the working folder's error. No descriptor of this process is passed on except
  // 0, 1, 2 and those of `descriptors`; every signal has its default disposition in the
  // new program.
  static Result<Process> Start(const ProcessStart& start);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  ProcessId pid() const { return pid_; }

  // Waits until the process ended or the time-out passed (0: just look; kWaitForever:
  // no limit).
  WaitResult Wait(std::chrono::milliseconds timeout);

  // True until the process has ended.
  bool IsRunning();

  // The exit code once the process has ended (see the top of this file); nothing while
  // it runs.
  std::optional<int> ExitCode();

  // Ends the process: SIGTERM, then SIGKILL after `grace` (grace 0: SIGKILL at once);
  // returns when it has ended. Its exit code becomes `exit_code` (see the top of this
  // file). Nothing happens to one that has already ended.
  std::error_code Terminate(int exit_code = 1,
                            std::chrono::milliseconds grace = kDefaultTerminateGrace);

 private:
  Process(ProcessId pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  bool Reap(bool block);
  void Release();

  ProcessId pid_ = -1;
  int pidfd_ = -1;  // readable once the process ended; -1 where the kernel has none
  std::optional<int> exit_code_;
  std::optional<int> terminate_code_;
  int terminate_signal_ = 0;
};

// This process's id.
KV_PLATFORM_API ProcessId CurrentProcessId();

// A running process and its program file.
struct ProcessEntry {
  ProcessId pid = 0;
  ProcessId parent_pid = 0;
  // The program's full path (/proc/<pid>/exe); where that cannot be read (another
  // user's process), the first word of its command line, which may lack a folder.
  std::filesystem::path program;
};

// Every running process that has a program file (kernel threads are left out), in
// order of pid.
KV_PLATFORM_API std::vector<ProcessEntry> ListProcesses();

// The processes whose program file is called `name`: compared without regard to case
// and without a trailing ".exe" on either side, so "KvClient.exe" finds "kvclient".
KV_PLATFORM_API std::vector<ProcessEntry> FindProcessesByName(std::string_view name);

// True when the two program file names are the same name by the rule above.
KV_PLATFORM_API bool IsSameProgramName(std::string_view a, std::string_view b);

// True while a process with this id exists and has not ended (a process that ended
// but was not yet reaped by its parent counts as ended).
KV_PLATFORM_API bool IsProcessAlive(ProcessId pid);

// Waits for any process (not only a child) to end.
KV_PLATFORM_API WaitResult WaitForProcessExit(ProcessId pid, std::chrono::milliseconds timeout);

// Ends any process by id: SIGTERM, then SIGKILL when it has not ended within `grace`.
// Returns when it has ended (or SIGKILL was sent). Refused: ids below 1 (they would
// name process groups) with EINVAL, this process itself with EDEADLK, a process that
// does not exist with ESRCH, one of another user with EPERM.
KV_PLATFORM_API std::error_code TerminateProcess(ProcessId pid,
                                                 std::chrono::milliseconds grace = kDefaultTerminateGrace);

}  // namespace kv
