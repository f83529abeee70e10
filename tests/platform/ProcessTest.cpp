/*
 * Tests starting, waiting for, terminating and listing processes, using /bin/sh, sleep and this
 * test binary itself as children. When the binary starts itself, --gtest_filter picks one
 * ProcessChild test and KVTEST_CHILD is set, so that test runs only in the child and is skipped in
 * the ordinary pass. Those child tests report back through files: a report in the working folder,
 * or a ready file named by KV_TEST_READY. The parent waits for the ready file before it lists or
 * terminates the child. Children are waited for within kChildLimit.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/NetSocket.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

using std::chrono::milliseconds;
// Upper bound for a child to exit or to write its ready file; generous so that a slow machine does
// not fail the tests.
constexpr milliseconds kChildLimit{20000};

// Reads the whole file; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs this binary again with only the named test; KVTEST_CHILD is forced to "1" even if the
// caller's map set it, so the child's IsChild check passes. A std::nullopt entry in env asks Start
// to remove that variable, as KV_TEST_REMOVED shows below.
ProcessStart SelfAsChild(const std::string& test, std::map<std::string, std::optional<std::string>> env = {}) {
  ProcessStart s;
  s.program = kvtest::SelfPath();
  s.args = {"--gtest_filter=" + test};
  env["KVTEST_CHILD"] = "1";
  s.env = std::move(env);
  return s;
}

// A program without a slash, such as "sleep", is looked up in PATH by Start.
ProcessStart Program(std::filesystem::path program, std::vector<std::string> args = {}) {
  ProcessStart s;
  s.program = std::move(program);
  s.args = std::move(args);
  return s;
}

// Takes the start by value so that it can wrap a call to Program in one expression.
ProcessStart InFolder(ProcessStart s, std::filesystem::path folder) {
  s.working_dir = std::move(folder);
  return s;
}

bool HasPid(const std::vector<ProcessEntry>& list, ProcessId pid) {
  return std::any_of(list.begin(), list.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
}

// The child side: writes what it was started with into "report.txt" in its working
// folder, then exits with the code it was told.
TEST(ProcessChild, ReportsHowItWasStarted) {
  // In the ordinary pass this test only marks itself skipped; the parent test launches it.
  if (!kvtest::IsChild()) GTEST_SKIP() << "runs as a child of Process.StartsWithArgumentsEnvironmentAndFolder";
  // Passing nullptr as the new action only reads the current SIGPIPE disposition. The parent
  // ignores SIGPIPE, and Start must restore the default.
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  const char* fd_text = std::getenv("KV_TEST_FD");
  // KV_TEST_FD names a parent descriptor that is not close-on-exec; F_GETFD fails with -1 when
  // that number is not open in the child.
  const int fd = fd_text ? std::atoi(fd_text) : -1;
  // Checked before anything is opened here, which could take the same number.
  const bool fd_open = fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
  // The relative name resolves against the working_dir the parent chose, which is where the parent
  // reads it.
  FILE* f = std::fopen("report.txt", "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "set=%s\nremoved=%s\nsigpipe=%s\nfd=%s\n", std::getenv("KV_TEST_SET"),
               std::getenv("KV_TEST_REMOVED") ? "present" : "absent",
               pipe_action.sa_handler == SIG_DFL ? "default" : "changed",
               fd_open ? "open" : "closed");
  std::fclose(f);
  // _Exit skips stdio cleanup and gtest's own exit handling, so buffers are flushed first. The
  // exit code comes from KV_TEST_EXIT, which is 7 in the parent test.
  std::fflush(nullptr);
  std::_Exit(std::atoi(std::getenv("KV_TEST_EXIT")));
}

// The child side: ignores SIGTERM and waits to be killed (ends by itself after a while).
TEST(ProcessChild, IgnoresTermination) {
  if (!kvtest::IsChild()) GTEST_SKIP() << "runs as a child of Process.TerminateKillsWhatIgnoresTheRequest";
  ::signal(SIGTERM, SIG_IGN);
  // Written only after the signal is ignored, so the parent never sends SIGTERM before that.
  std::ofstream(std::getenv("KV_TEST_READY")) << "ready";
  // 300 sleeps of 100 ms: the child ends by itself after about 30 s if nobody kills it.
  for (int i = 0; i < 300; ++i) ::usleep(100000);
  std::_Exit(0);
}

// The child side: takes a name that looks like more fields of /proc/<pid>/stat.
TEST(ProcessChild, TakesAnOddName) {
  if (!kvtest::IsChild()) GTEST_SKIP() << "runs as a child of Process.ListingIsNotFooledByProcessNames";
  ::prctl(PR_SET_NAME, "x) Z 1\n(y", 0, 0, 0);
  std::ofstream(std::getenv("KV_TEST_READY")) << "ready";
  for (int i = 0; i < 300; ++i) ::usleep(100000);
  std::_Exit(0);
}

TEST(Process, StartsWithArgumentsEnvironmentAndFolder) {
  kvtest::TempDir dir;
  // With SIGPIPE ignored here, "sigpipe=default" in the report shows that Start resets it in the
  // child.
  net::IgnoreSigpipe();  // the child must get the default back
  ::setenv("KV_TEST_REMOVED", "x", 1);
  // Left open across exec, so "fd=closed" shows that Start closes descriptors it was not told to
  // hand on.
  const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  ASSERT_GE(leaked, 3);
  ProcessStart s = SelfAsChild("ProcessChild.ReportsHowItWasStarted",
                               {{"KV_TEST_SET", "a value with blanks"},
                                {"KV_TEST_REMOVED", std::nullopt},
                                {"KV_TEST_FD", std::to_string(leaked)},
                                {"KV_TEST_EXIT", "7"}});
  s.working_dir = dir.path();
  // The descriptor and the variable are dropped right after Start, so only their state at start
  // time matters.
  auto p = Process::Start(s);
  ::close(leaked);
  ::unsetenv("KV_TEST_REMOVED");
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_EQ(p->Wait(kChildLimit), WaitResult::kExited);
  EXPECT_FALSE(p->IsRunning());
  EXPECT_EQ(p->ExitCode(), 7);
  EXPECT_EQ(ReadFile(dir.path() / "report.txt"),
            "set=a value with blanks\nremoved=absent\nsigpipe=default\nfd=closed\n");
}

TEST(Process, HandsOnChosenDescriptorsAndNoOthers) {
  kvtest::TempDir dir;
  using Descriptors = std::vector<ProcessStart::Descriptor>;
  struct Case {
    const char* name;
    // From the descriptors of files "a" and "b" here (both close-on-exec).
    std::function<Descriptors(int a, int b)> hand_on;
    std::function<std::string(int a, int b)> script;
    const char* a_text;
    const char* b_text;
  };
  // Prints which of descriptors 3 to 9 are open in the shell. In the first case it writes into a
  // through standard output, so only "open 5" appears and the gap at 3 and 4 stays closed.
  const std::string others = "for n in 3 4 5 6 7 8 9; do [ -e /proc/self/fd/$n ] && echo open $n; done";
  const Case cases[] = {
      {"standard output and a gap", [](int a, int b) { return Descriptors{{1, a}, {5, b}}; },
       [&](int, int) { return others + "; echo five >&5"; }, "open 5\n", "five\n"},
      {"numbers that cross", [](int a, int b) { return Descriptors{{b, a}, {3, b}}; },
       [](int, int b) { return "echo three >&3; echo other >&" + std::to_string(b); }, "other\n", "three\n"},
      {"a descriptor under its own number", [](int a, int) { return Descriptors{{a, a}}; },
       [](int a, int) { return "echo own >&" + std::to_string(a); }, "own\n", ""},
      {"standard output alone", [](int a, int) { return Descriptors{{1, a}}; }, [&](int, int) { return others; }, "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a_path = dir.path() / "a", b_path = dir.path() / "b";
    // Both are opened close-on-exec, so only the descriptors mapping can carry them into the
    // child.
    const int a = ::open(a_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int b = ::open(b_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(a, 3);
    ASSERT_GE(b, 3);
    ProcessStart start = Program("/bin/sh", {"-c", c.script(a, b)});
    start.descriptors = c.hand_on(a, b);
    auto p = Process::Start(start);
    ::close(a);
    ::close(b);
    ASSERT_TRUE(p.ok()) << p.error().message();
    ASSERT_EQ(p->Wait(kChildLimit), WaitResult::kExited);
    EXPECT_EQ(ReadFile(a_path), c.a_text);
    EXPECT_EQ(ReadFile(b_path), c.b_text);
  }
  // Refused: a bad descriptor, or another user (not supported there).
  ProcessStart bad = Program("/bin/true");
  // A negative descriptor is refused before anything starts.
  bad.descriptors = {{3, -1}};
  EXPECT_EQ(Process::Start(bad).error(), std::errc::invalid_argument);
  bad.descriptors = {{3, 1}};
  // Handing on descriptors while switching to another user is refused.
  bad.user = ::geteuid() + 1;
  EXPECT_EQ(Process::Start(bad).error(), std::errc::invalid_argument);
}

TEST(Process, ExitCodes) {
  struct Case {
    const char* name;
    const char* script;
    int code;
  };
  const Case cases[] = {
      {"success", "exit 0", 0},
      {"failure", "exit 1", 1},
      {"largest", "exit 255", 255},
      {"own signal", "kill -USR1 $$", 128 + SIGUSR1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Process::Start(Program("/bin/sh", {"-c", c.script}));
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p->Wait(kChildLimit), WaitResult::kExited);
    EXPECT_EQ(p->ExitCode(), c.code);
    // A zero wait after the end still reports kExited, and the code is unchanged.
    EXPECT_EQ(p->Wait(milliseconds(0)), WaitResult::kExited);  // stays ended
  }
}

TEST(Process, StartFailuresAreReported) {
  kvtest::TempDir dir;
  const auto plain = dir.path() / "plain.txt";
  std::ofstream(plain) << "not a program";
  ::chmod(plain.c_str(), 0644);
  struct Case {
    const char* name;
    ProcessStart start;
    std::errc error;
  };
  const Case cases[] = {
      {"no such program", Program(dir.path() / "missing"), std::errc::no_such_file_or_directory},
      {"not in PATH", Program("kv-no-such-program"), std::errc::no_such_file_or_directory},
      {"not executable", Program(plain), std::errc::permission_denied},
      {"no such folder", InFolder(Program("/bin/true"), dir.path() / "missing"), std::errc::no_such_file_or_directory},
      {"no program", Program(""), std::errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Process::Start(c.start);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), c.error);
  }
}

TEST(Process, WaitTimesOutThenTerminateEndsWithTheGivenCode) {
  auto p = Process::Start(Program("sleep", {"30"}));  // found in PATH
  ASSERT_TRUE(p.ok());
  // A zero timeout is only a check and returns at once.
  EXPECT_EQ(p->Wait(milliseconds(0)), WaitResult::kTimedOut);
  EXPECT_EQ(p->Wait(milliseconds(30)), WaitResult::kTimedOut);
  EXPECT_TRUE(p->IsRunning());
  EXPECT_FALSE(p->ExitCode().has_value());
  EXPECT_TRUE(IsProcessAlive(p->pid()));
  // Terminate returns an error code that is empty on success, and the exit code becomes the one
  // given, not a signal-based one.
  EXPECT_FALSE(p->Terminate(1));
  EXPECT_FALSE(p->IsRunning());
  EXPECT_EQ(p->ExitCode(), 1);
  EXPECT_FALSE(p->Terminate(5));  // already ended: nothing changes
  EXPECT_EQ(p->ExitCode(), 1);
}

TEST(Process, TerminateKillsWhatIgnoresTheRequest) {
  kvtest::TempDir dir;
  const auto ready = dir.path() / "ready";
  auto p = Process::Start(SelfAsChild("ProcessChild.IgnoresTermination", {{"KV_TEST_READY", ready.string()}}));
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(kvtest::WaitUntil([&] { return std::filesystem::exists(ready); }, kChildLimit));
  // The 100 ms grace expires because SIGTERM is ignored; the child is killed, yet the code is
  // still the given 3.
  EXPECT_FALSE(p->Terminate(3, milliseconds(100)));
  EXPECT_EQ(p->ExitCode(), 3);
}

TEST(Process, ListsProcessesWithTheirPrograms) {
  const auto self = ListProcesses();
  auto me = std::find_if(self.begin(), self.end(), [](const ProcessEntry& e) { return e.pid == CurrentProcessId(); });
  ASSERT_NE(me, self.end());
  EXPECT_EQ(me->program, ProgramPath());
  EXPECT_EQ(me->parent_pid, ::getppid());

  auto child = Process::Start(Program("/bin/sleep", {"30"}));
  ASSERT_TRUE(child.ok());
  // "SLEEP.EXE" finds the sleep child because names compare without case and without a trailing
  // ".exe".
  const auto sleepers = FindProcessesByName("SLEEP.EXE");
  auto it = std::find_if(sleepers.begin(), sleepers.end(), [&](const ProcessEntry& e) { return e.pid == child->pid(); });
  ASSERT_NE(it, sleepers.end());
  EXPECT_EQ(it->program.filename(), "sleep");
  EXPECT_EQ(it->parent_pid, CurrentProcessId());

  std::string own_name = ProgramPath().filename().string();
  // This binary's own name in capitals with ".exe" appended must still match this process.
  std::transform(own_name.begin(), own_name.end(), own_name.begin(), ::toupper);
  EXPECT_TRUE(HasPid(FindProcessesByName(own_name + ".exe"), CurrentProcessId()));
  EXPECT_FALSE(HasPid(FindProcessesByName("sleep"), CurrentProcessId()));
  // A zero grace ends the sleep child without waiting for it to honour SIGTERM.
  EXPECT_FALSE(child->Terminate(1, milliseconds(0)));
}

TEST(Process, ListingIsNotFooledByProcessNames) {
  kvtest::TempDir dir;
  const auto ready = dir.path() / "ready";
  auto p = Process::Start(SelfAsChild("ProcessChild.TakesAnOddName", {{"KV_TEST_READY", ready.string()}}));
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(kvtest::WaitUntil([&] { return std::filesystem::exists(ready); }, kChildLimit));
  const auto all = ListProcesses();
  auto it = std::find_if(all.begin(), all.end(), [&](const ProcessEntry& e) { return e.pid == p->pid(); });
  ASSERT_NE(it, all.end());
  // The parent id and program path must come out right despite the name set by the child.
  EXPECT_EQ(it->parent_pid, CurrentProcessId());
  EXPECT_EQ(it->program, ProgramPath());
  EXPECT_TRUE(IsProcessAlive(p->pid()));
  EXPECT_FALSE(p->Terminate(1, milliseconds(0)));
}

TEST(Process, ProgramNamesCompareWithoutCaseAndExe) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"KvClient.exe", "kvclient", true},
      {"/opt/x/bin/firefox", "FIREFOX.EXE", true},
      {"C:\\Program Files\\IEXPLORE.EXE", "iexplore.exe", true},
      {"firefox-esr", "firefox", false},
      {"firefox.exe.exe", "firefox", false},
      {".exe", "", false},
      {"thunderbird", "thunderbird.bin", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(IsSameProgramName(c.a, c.b), c.same);
    // Every case is checked both ways round, so the comparison must be symmetric.
    EXPECT_EQ(IsSameProgramName(c.b, c.a), c.same);
  }
}

TEST(Process, TerminateByIdRefusesWhatIsNotOneOtherProcess) {
  struct Case {
    const char* name;
    ProcessId pid;
    std::errc error;
  };
  const Case cases[] = {
      {"zero is the process group", 0, std::errc::invalid_argument},
      {"-1 is every process", -1, std::errc::invalid_argument},
      {"negative is a group", -2, std::errc::invalid_argument},
      {"this process", CurrentProcessId(), std::errc::resource_deadlock_would_occur},
      {"no such process", 0x7FFFFFF0, std::errc::no_such_process},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TerminateProcess(c.pid), c.error);
  }
  EXPECT_FALSE(IsProcessAlive(0));
  EXPECT_FALSE(IsProcessAlive(0x7FFFFFF0));
  EXPECT_TRUE(IsProcessAlive(CurrentProcessId()));
}

TEST(Process, TerminateByIdEndsAnotherProcessAndReapsOrphans) {
  ProcessId pid;
  {
    auto p = Process::Start(Program("/bin/sleep", {"30"}));
    ASSERT_TRUE(p.ok());
    pid = p->pid();
  }  // the object goes; the process runs on
  ASSERT_TRUE(IsProcessAlive(pid));
  EXPECT_EQ(WaitForProcessExit(pid, milliseconds(20)), WaitResult::kTimedOut);
  EXPECT_FALSE(TerminateProcess(pid, milliseconds(2000)));
  // An ended but unreaped child counts as not alive, and WaitForProcessExit already reports
  // kExited.
  EXPECT_FALSE(IsProcessAlive(pid));  // ended, though not yet reaped
  EXPECT_EQ(WaitForProcessExit(pid, milliseconds(0)), WaitResult::kExited);
  // The next start reaps the orphan, so that no zombie stays behind.
  auto next = Process::Start(Program("/bin/true"));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->Wait(kChildLimit), WaitResult::kExited);
  // Once the next Start has reaped the orphan, its /proc entry is gone.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(Process, MovedObjectKeepsTheChild) {
  auto p = Process::Start(Program("/bin/sh", {"-c", "exit 4"}));
  ASSERT_TRUE(p.ok());
  // Two moves in a row; the last owner still waits for the child and reads exit code 4.
  Process moved = std::move(*p);
  Process other = std::move(moved);
  EXPECT_EQ(other.Wait(kChildLimit), WaitResult::kExited);
  EXPECT_EQ(other.ExitCode(), 4);
}

TEST(Process, StartsAsAnotherUser) {
  kvtest::TempDir dir;
  ::chmod(dir.path().c_str(), 01777);
  const std::string out = (dir.path() / "who").string();
  ProcessStart start;
  start.program = "/bin/sh";
  start.args = {"-c", "echo $(id -u) $(id -g) $HOME $(pwd) > " + out};
  start.working_dir = dir.path();
  // Only root may switch users; otherwise Start fails with operation_not_permitted.
  start.user = 65534;
  auto p = Process::Start(start);
  if (::geteuid() != 0) {
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), std::errc::operation_not_permitted);
    return;
  }
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_EQ(p->Wait(std::chrono::seconds(10)), WaitResult::kExited);
  EXPECT_EQ(p->ExitCode(), 0);
  std::ifstream in(out);
  std::string uid, gid, home, cwd;
  in >> uid >> gid >> home >> cwd;
  EXPECT_EQ(uid, "65534");
  EXPECT_EQ(gid, "65534");
  // Start sets HOME for the new user, so the shell prints a non-empty value.
  EXPECT_FALSE(home.empty());
  EXPECT_EQ(cwd, dir.str());
  // A program that cannot start is an error of Start, not a child that fails.
  start.program = dir.path() / "missing";
  auto missing = Process::Start(start);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace kv
