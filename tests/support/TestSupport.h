#pragma once
// Helpers shared by the test binaries: private folders, KV_ROOT, free ports, and
// re-running the test binary itself as a child process.
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kvtest {

// A fresh folder below $TMPDIR, removed when the test passed and kept (its path
// printed) when it failed.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "kvtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Points KV_ROOT at a fresh folder for the life of the object (always set, even
// when the environment has one) and restores the old value afterwards.
class KvRootScope {
 public:
  KvRootScope();
  ~KvRootScope();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::string str() const { return dir_.str(); }

 private:
  TempDir dir_;
  std::string old_;
  bool had_old_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and read back).
int FreeTcpPort();

// "Suite.Name" of the running test, as --gtest_filter takes it.
std::string CurrentTestFilter();

// The path of the running test binary.
std::string SelfPath();

// Runs this test binary again with --gtest_filter=<test> and the given extra
// environment (KVTEST_CHILD=1 is always set). Returns the child's pid.
int SpawnSelf(const std::string& gtest_filter, const std::map<std::string, std::string>& env = {});

// Waits for a child up to the timeout; returns its exit status (0..255), 128+signal
// when killed by a signal, or -1 on time-out (the child is then killed).
int WaitChild(int pid, std::chrono::milliseconds timeout);

// True in a process started by SpawnSelf.
bool IsChild();

// An environment variable's value, empty when it is not set.
std::string EnvText(const char* name);

// Gives up root for the account "nobody" (user and group 65534) with the given
// supplementary groups alone, for good; false when that fails.
bool BecomeNobody(const std::vector<gid_t>& groups = {});

// What a shell command writes to its standard output (its standard error is dropped).
std::string CommandOutput(const std::string& command);

// A file's whole contents (empty when it cannot be read), and a file written whole
// (its folders made first).
std::string ReadFileText(const std::filesystem::path& file);
void WriteFileText(const std::filesystem::path& file, const std::string& text);

// The lines, each ended by "\n".
std::string JoinedLines(const std::vector<std::string>& lines);

// A terminal as a program that asks questions sees it: its input a pipe that holds
// `typed` and then ends, its output a temporary file.
class TypedInput {
 public:
  explicit TypedInput(const std::string& typed);
  ~TypedInput();
  TypedInput(const TypedInput&) = delete;
  TypedInput& operator=(const TypedInput&) = delete;
  int in() const { return in_; }
  std::FILE* out() const { return out_; }
  // Everything written to the output so far.
  std::string Written() const;

 private:
  int in_ = -1;
  std::FILE* out_ = nullptr;
};

// Polls a predicate until it holds or the timeout passes.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// How long a test waits for a peer or a program to start, answer or end before it
// gives up: enough for a busy machine of two cores. A test that passes never waits it
// out; only a failing one does.
inline constexpr std::chrono::seconds kPeerWait{60};

}  // namespace kvtest
