// The KvUi program itself, wired to the settings model, with a real proxy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "KvUi/shell/PromptService.h"
#include "common/CUiRegistry.h"
#include "common/DesktopUser.h"
#include "common/PControlStore.h"
#include "platform/Process.h"
#include "tests/KvUi/KvUiProgram.h"
#include "tests/KvUi/UiHarness.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kvtest::ProxyOfRoot;

TEST(KvUiProgram, RestartCodeRestartsTheRealProxyAndSessionEndStopsIt) {
  ASSERT_TRUE(fs::exists(kvtest::BinDir() / "KvUi"));
  kvtest::KvRootScope root;
  const int port = kvtest::FreeTcpPort();
  ASSERT_EQ(kvtest::PrepareInstalledProduct(), "");
  auto ui = kv::Process::Start(kvtest::RealKvUi(root.path(), port));
  ASSERT_TRUE(ui.ok());
  kvtest::KvUiStopper stopper{*ui, root.str()};

  auto listening = [&] {
    int fd = kvtest::ConnectLoopback(port, 200ms);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  // "State" is set: the start starts the proxy.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return ProxyOfRoot(root.str()) != 0 && listening(); }, kvtest::kPeerWait));
  const kv::ProcessId first = ProxyOfRoot(root.str());

  kvtest::UiHarness post;  // only for kvpost against this root
  (void)post.Start(root.path(), {}, "", {}, "/bin/true");
  ASSERT_EQ(post.Kvpost({"post", "-300", std::to_string(first)}), 0);
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] {
        kv::ProcessId now = ProxyOfRoot(root.str());
        return now != 0 && now != first && listening();
      },
      kvtest::kPeerWait));
  EXPECT_FALSE(kv::IsProcessAlive(first));

  // The session ends (SIGTERM): the proxy is stopped before the program ends.
  ASSERT_EQ(::kill(ui->pid(), SIGTERM), 0);
  EXPECT_EQ(ui->Wait(kvtest::kPeerWait), kv::WaitResult::kExited);
  EXPECT_EQ(ui->ExitCode(), 0);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return ProxyOfRoot(root.str()) == 0; }, kvtest::kPeerWait)) << "the proxy ends with it";
}

// Disable stops the proxy and collects it at once: no zombie of it stays until the next
// Enable.
TEST(KvUiProgram, DisableLeavesNoZombieOfTheStoppedProxy) {
  kvtest::KvRootScope root;
  const int port = kvtest::FreeTcpPort();
  ASSERT_EQ(kvtest::PrepareInstalledProduct(), "");
  auto ui = kv::Process::Start(kvtest::RealKvUi(root.path(), port));
  ASSERT_TRUE(ui.ok());
  kvtest::KvUiStopper stopper{*ui, root.str()};
  kv::ProcessId proxy = 0;
  ASSERT_TRUE(kvtest::WaitUntil([&] { return (proxy = ProxyOfRoot(root.str())) != 0; }, kvtest::kPeerWait));
  const fs::path entry = "/proc/" + std::to_string(proxy);

  kvtest::UiHarness post;  // only for kvpost against this root
  (void)post.Start(root.path(), {}, "", {}, "/bin/true");
  ASSERT_EQ(post.Kvpost({"post", "-201", "0"}), 0);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return !fs::exists(entry); }, kvtest::kPeerWait))
      << "proxy " << proxy << ": " << kvtest::ReadFileText(entry / "stat");
  EXPECT_TRUE(kv::IsProcessAlive(ui->pid()));
}

// "Cfg.cfg" written with LF line ends (as kvcfg and hand-written files have them) while
// the program runs: its [modules] switches reach the settings, off and on again.
TEST(KvUiProgram, AConfigurationWithLfLineEndsSwitchesTheFeatures) {
  ASSERT_TRUE(fs::exists(kvtest::BinDir() / "kvcfg"));
  kvtest::KvRootScope root;
  ASSERT_EQ(kvtest::PrepareInstalledProduct(), "");
  auto ui = kv::Process::Start(kvtest::RealKvUi(root.path(), kvtest::FreeTcpPort()));
  ASSERT_TRUE(ui.ok());
  kvtest::KvUiStopper stopper{*ui, root.str()};
  ASSERT_NE(kvtest::RunningUiOfRoot(root.str(), kvtest::kPeerWait), 0);
  auto switches = [] {
    kv::CUiRegistry key(0);
    std::string out;
    if (!key.Open(std::string("SOFTWARE\\") + kv::ProductId(), false)) return out;
    for (const char* name : {"EnableAcceleration", "AdsRemoval", "MaximumPrivacy"}) {
      try {
        out += std::to_string(key.GetDword(name));
      } catch (const kv::CUiRegException&) {
        out += "-";
      }
    }
    return out;
  };
  for (const char* on : {"0", "1"}) {
    SCOPED_TRACE(on);
    const fs::path text = root.path() / (std::string("cfg-") + on + ".txt");
    std::ofstream(text) << "[legacy]\nProxy0=\"127.0.0.1\"\nPort=3128\n[modules]\nAcceleration=" << on
                        << "\nAdBlock=" << on << "\nProtection=" << on << "\n";
    const std::string cmd = "KV_ROOT='" + root.str() + "' '" + (kvtest::BinDir() / "kvcfg").string() + "' write '" +
                            text.string() + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(kvtest::WaitUntil([&] { return switches() == std::string(3, *on); }, kvtest::kPeerWait)) << switches();
  }
}

// The first start from the build, before anything installed the product: the program
// says so (unanswered, the unattended run ends naming that prompt), enables nothing
// for the user and starts no proxy.
TEST(KvUiProgram, AFirstStartBeforeTheInstallSaysSoAndEnablesNothing) {
  ASSERT_TRUE(fs::exists(kvtest::BinDir() / "KvUi"));
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "answered" : "unanswered");
    kvtest::KvRootScope root;
    kvtest::UiHarness ui;
    const std::string answers = answered ? "not-installed ok\n" : "1134 yes\n";
    ASSERT_EQ(ui.Start(root.path(), {"/AUTOMATION"}, answers,
                       {{"KV_PROXY_PORT", std::to_string(kvtest::FreeTcpPort())},
                        {"KV_PASSTHROUGH_PORT", std::to_string(kvtest::FreeTcpPort())},
                        {"KV_CONFIG_URL", "http://127.0.0.1:1/cfg.html"}},
                       kvtest::BinDir() / "KvUi"),
              "");
    if (answered) {
      EXPECT_NE(kvtest::RunningUiOfRoot(root.str(), kvtest::kPeerWait), 0);
      std::this_thread::sleep_for(2s);
      EXPECT_TRUE(ui.process().IsRunning());
    } else {
      ASSERT_EQ(ui.process().Wait(kvtest::kPeerWait), kv::WaitResult::kExited);
      EXPECT_EQ(ui.process().ExitCode(), kv::kUnexpectedPromptExitCode);
    }
    kv::CUiRegistry user(2);
    std::string state;
    if (user.Open(std::string("SOFTWARE\\") + kv::ProductId(), false)) {
      try {
        state = user.GetString("State");
      } catch (const kv::CUiRegException&) {
      }
    }
    EXPECT_EQ(state, "") << "nothing enabled for the user";
    EXPECT_EQ(ProxyOfRoot(root.str()), 0) << "no proxy";
  }
}

// A runtime folder that cannot be used (looser than private, or another user's): the
// program says why on stderr and in its log, ends with a failure status, and writes
// nothing into the folder it was started in.
TEST(KvUiProgram, AnUnusableRuntimeFolderIsSaidAndNothingIsWrittenElsewhere) {
  ASSERT_TRUE(fs::exists(kvtest::BinDir() / "KvUi"));
  kvtest::KvRootScope root;
  ASSERT_EQ(kvtest::PrepareInstalledProduct(), "");
  const fs::path folder = root.path() / "run" / "user";
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const fs::path cwd = root.path() / "cwd";
  fs::create_directories(cwd);
  const fs::path err = root.path() / "stderr.txt";
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err_fd, 0);
  auto start = kvtest::RealKvUi(root.path(), kvtest::FreeTcpPort());
  start.working_dir = cwd;
  start.descriptors.push_back({2, err_fd});
  auto ui = kv::Process::Start(start);
  ::close(err_fd);
  ASSERT_TRUE(ui.ok());
  kvtest::KvUiStopper stopper{*ui, root.str()};
  ASSERT_EQ(ui->Wait(kvtest::kPeerWait), kv::WaitResult::kExited);
  EXPECT_NE(ui->ExitCode().value_or(0), 0);
  const std::string said = kvtest::ReadFileText(err);
  EXPECT_NE(said.find("runtime folder " + folder.string()), std::string::npos) << said;
  EXPECT_NE(said.find("chmod 700"), std::string::npos) << said;
  EXPECT_NE(kvtest::ReadFileText(root.path() / "data" / "logs" / "KvUi.log").find(folder.string()), std::string::npos);
  EXPECT_TRUE(fs::is_empty(cwd)) << "nothing in the folder it was started in";
  EXPECT_EQ(ProxyOfRoot(root.str()), 0) << "no proxy started";
}

// The uninstall from the uninstall entry asks the parent's password of the real store.
// Unattended, nobody can type it: an answers file without prompt 187 ends the run
// naming it; with an answer the password counts as wrong and nothing is removed.
TEST(KvUiProgram, UninstallFromTheEntryKeepsTheParentalGate) {
  ASSERT_TRUE(fs::exists(kvtest::BinDir() / "KvUi"));
  struct Case {
    const char* name;
    int enabled;
    const char* answers;
    bool unexpected, removed;
  } const cases[] = {
      {"parental control on, unanswered", 1, "1109 yes\n", true, false},
      {"parental control on, answered", 1, "1109 yes\n187 ok\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    ASSERT_EQ(kvtest::PrepareInstalledProduct(), "");
    kv::PControlData data;
    data.Enabled = c.enabled;
    data.Password = "5EBE2294ECD0E0F08EAB7690D2A6EE69";  // "secret"
    data.Dirty = data.AllUsers.Dirty = 1;
    ASSERT_TRUE(kv::PControlStore(kv::ProductId(), kv::PcsScheme::kCurrent).Save(data));

    kvtest::UiHarness ui;
    ASSERT_EQ(ui.Start(root.path(), {"/uninstall", "/kvui"}, c.answers, {}, kvtest::BinDir() / "KvUi"), "");
    ASSERT_EQ(ui.process().Wait(kvtest::kPeerWait), kv::WaitResult::kExited);
    EXPECT_EQ(ui.process().ExitCode() == kv::kUnexpectedPromptExitCode, c.unexpected) << ui.process().ExitCode().value_or(-1);
    kv::CUiRegistry machine(0);
    ASSERT_TRUE(machine.Open(std::string("SOFTWARE\\") + kv::ProductId(), false));
    EXPECT_EQ(machine.GetString("Status") != "Ok", c.removed);
    if (kv::ProcessId pid = ProxyOfRoot(root.str())) (void)kv::TerminateProcess(pid, 2s);
  }
}

// As root, the product's root folder is handed to nobody, who then runs the programs;
// otherwise nothing changes and the programs run as the test's user.
std::optional<uid_t> NobodyOwnsTheRootWhenRoot(const fs::path& top) {
  if (::geteuid() != 0) return std::nullopt;
  const uid_t nobody = 65534;
  EXPECT_EQ(::chmod(top.c_str(), 0700), 0);
  EXPECT_EQ(::chown(top.c_str(), nobody, nobody), 0);
  for (const auto& e : fs::recursive_directory_iterator(top)) EXPECT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0) << e.path();
  return nobody;
}

// Root's maintenance job hands the desktop user's part to a job of that user. A copy of
// the user's KvUi that runs then ends first, with its proxy: the job never hands over to
// it as a second start from the tray would, which would leave both running from a
// removed program folder while the job said it was done.
TEST(KvUiProgram, TheUsersPartOfRootsUninstallEndsTheRunningCopyFirst) {
  ASSERT_TRUE(fs::exists(kvtest::BinDir() / "KvUi"));
  kvtest::KvRootScope root;
  const int port = kvtest::FreeTcpPort();
  ASSERT_EQ(kvtest::PrepareInstalledProduct(), "");
  // The user's part runs as a user other than root: as nobody when the test is root.
  const std::optional<uid_t> user = NobodyOwnsTheRootWhenRoot(root.path());
  ASSERT_FALSE(::testing::Test::HasFailure());
  kv::ProcessStart start = kvtest::RealKvUi(root.path(), port);
  start.user = user;
  auto ui = kv::Process::Start(start);
  ASSERT_TRUE(ui.ok());
  kvtest::KvUiStopper stopper{*ui, root.str()};
  // The proxy starts after the program made its helper window.
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] {
        const int fd = kvtest::ConnectLoopback(port, 200ms);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      },
      kvtest::kPeerWait));
  const kv::ProcessId proxy = ProxyOfRoot(root.str());
  ASSERT_NE(proxy, 0);

  kv::ProcessStart job = start;
  job.args = {"/UNREGSERVER", "/UNINSTALL"};
  job.env["KV_INSTALL_USER_PART"] = "1";
  auto part = kv::Process::Start(job);
  ASSERT_TRUE(part.ok());
  ASSERT_EQ(part->Wait(60s), kv::WaitResult::kExited);
  EXPECT_EQ(part->ExitCode(), 0);
  EXPECT_EQ(ui->Wait(kvtest::kPeerWait), kv::WaitResult::kExited) << "the running copy was not stopped";
  EXPECT_TRUE(kvtest::WaitUntil([&] { return !kv::IsProcessAlive(proxy); }, kvtest::kPeerWait)) << "its proxy still runs";
}

}  // namespace

namespace {

// Follows `job` (traced) until it starts a KvUi of its own, and leaves the job stopped
// (SIGSTOP) right there, before it goes on to end; the pid of that copy, 0 when none came
// within `limit`, -1 when the job cannot be traced here.
kv::ProcessId HoldAtItsUiStart(pid_t job, std::chrono::milliseconds limit) {
  const long options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC;
  if (::ptrace(PTRACE_SEIZE, job, nullptr, reinterpret_cast<void*>(options)) != 0) return -1;
  const auto until = std::chrono::steady_clock::now() + limit;
  // The next stop of a traced process; false when it ended or the time is up.
  auto next_stop = [&](pid_t pid, int* status) {
    while (std::chrono::steady_clock::now() < until) {
      const pid_t got = ::waitpid(pid, status, __WALL | WNOHANG);
      if (got == pid) return WIFSTOPPED(*status);
      if (got < 0) return false;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  auto resume = [](pid_t pid, int status) {
    const bool signal_stop = (status >> 16) == 0 && WSTOPSIG(status) != SIGTRAP;
    (void)::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(signal_stop ? WSTOPSIG(status) : 0));
  };
  int status = 0;
  while (next_stop(job, &status)) {
    const int event = status >> 16;
    if (event != PTRACE_EVENT_FORK && event != PTRACE_EVENT_VFORK) {
      resume(job, status);
      continue;
    }
    unsigned long child = 0;
    (void)::ptrace(PTRACE_GETEVENTMSG, job, nullptr, &child);
    const pid_t copy = static_cast<pid_t>(child);
    // The child runs up to its exec: then its program shows.
    int child_status = 0;
    bool execed = false;
    while (!execed && next_stop(copy, &child_status)) {
      execed = (child_status >> 16) == PTRACE_EVENT_EXEC;
      if (!execed) resume(copy, child_status);
    }
    std::error_code ec;
    const bool ui = execed && fs::read_symlink("/proc/" + std::to_string(copy) + "/exe", ec).filename() == "KvUi";
    (void)::ptrace(PTRACE_DETACH, copy, nullptr, nullptr);
    if (ui) {
      // Pending at the detach, the stop takes the job before it runs on.
      (void)::kill(job, SIGSTOP);
      (void)::ptrace(PTRACE_DETACH, job, nullptr, nullptr);
      return copy;
    }
    resume(job, status);
  }
  (void)::ptrace(PTRACE_DETACH, job, nullptr, nullptr);
  return 0;
}

// The install job ends by starting the user interface as a new process. That copy must
// not find the job's window and hand over to it: the job is ending, and none would run.
// The job is held right where it starts the copy, as a loaded machine may hold it.
TEST(KvUiProgram, TheCopyThatTheInstallJobStartsRunsWhileTheJobIsStillEnding) {
  ASSERT_TRUE(fs::exists(kvtest::BinDir() / "KvUi"));
  kvtest::KvRootScope root;
  const int port = kvtest::FreeTcpPort();
  ASSERT_EQ(kvtest::PrepareInstalledProduct(), "");
  // A user's own installation: as nobody when the test is root.
  const std::optional<uid_t> user = NobodyOwnsTheRootWhenRoot(root.path());
  ASSERT_FALSE(::testing::Test::HasFailure());
  kv::ProcessStart start = kvtest::RealKvUi(root.path(), port);
  start.args = {"/RegServer", "/INSTALL", "/SILENT"};
  start.user = user;
  auto job = kv::Process::Start(start);
  ASSERT_TRUE(job.ok());
  kvtest::KvUiStopper stopper{*job, root.str()};
  const kv::ProcessId copy = HoldAtItsUiStart(job->pid(), 60s);
  if (copy < 0) GTEST_SKIP() << "processes cannot be traced here: " << std::strerror(errno);
  ASSERT_NE(copy, 0) << "the install job started no user interface";
  // The copy's helper window, looked for as its user.
  auto window_up = [&] {
    auto look = [&]() -> std::string {
      for (const auto& w : kv::MessageChannel::EnumWindows())
        if (w.owner_pid == copy && w.window_class == kv::GetBrand().GetHelperWindowName()) return "up";
      return "";
    };
    auto seen = user ? kv::RunAsUser(*user, look, kvtest::kPeerWait) : std::optional<std::string>(look());
    return seen && *seen == "up";
  };
  const bool up = kvtest::WaitUntil([&] { return window_up() || !kv::IsProcessAlive(copy); }, kvtest::kPeerWait) &&
                  kv::IsProcessAlive(copy);
  ASSERT_EQ(::kill(job->pid(), SIGCONT), 0);
  EXPECT_TRUE(up) << "the new copy handed over to the ending job";
  ASSERT_EQ(job->Wait(60s), kv::WaitResult::kExited);
  EXPECT_EQ(job->ExitCode(), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(kv::IsProcessAlive(copy)) << "no user interface runs after the install";
  (void)kv::TerminateProcess(copy, 10s);
}

// An install job started without any display (setup run from ssh or a script) does its
// work instead of Qt ending it for want of a display, and starts no user interface that
// nobody could see (it would stand in the way of the one the next login starts); with
// the session setup handed over from the user interface it stopped, the copy it starts
// runs in that session.
TEST(KvUiProgram, AnInstallJobWithoutADisplay) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> session;
    bool starts;
  };
  const Case cases[] = {
      {"nothing handed over", {}, false},
      {"the session handed over", {{"KV_SESSION_QT_QPA_PLATFORM", "offscreen"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    const int port = kvtest::FreeTcpPort();
    ASSERT_EQ(kvtest::PrepareInstalledProduct(), "");
    std::map<std::string, std::optional<std::string>> env = {
        {"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    for (const auto& [name, value] : c.session) env[name] = value;
    const fs::path err = root.path() / "job.err";
    kv::ProcessStart start = kvtest::RealKvUi(root.path(), port, env);
    // A user's own installation: as nobody when the test is root. Its standard error is
    // kept in a file of that user's.
    start.user = NobodyOwnsTheRootWhenRoot(root.path());
    ASSERT_FALSE(::testing::Test::HasFailure());
    start.args = {"-c", "exec \"$0\" /RegServer /INSTALL /SILENT 2>\"$KVTEST_ERR\"", start.program.string()};
    start.program = "/bin/sh";
    start.env["KVTEST_ERR"] = err.string();
    auto job = kv::Process::Start(start);
    ASSERT_TRUE(job.ok());
    kvtest::KvUiStopper stopper{*job, root.str()};
    ASSERT_EQ(job->Wait(60s), kv::WaitResult::kExited);
    EXPECT_EQ(job->ExitCode(), 0) << kvtest::ReadFileText(err);
    const std::string said = kvtest::ReadFileText(err);
    EXPECT_EQ(said.find("there is no display to show the tray on") != std::string::npos, !c.starts) << said;
    // Without the desktop effects no autostart entry was written: the job says what starts
    // the tray instead.
    if (!c.starts) {
      EXPECT_NE(said.find("No autostart entry was written (desktop effects off): the tray starts when you start "
                          "this program in your desktop session:"),
                std::string::npos)
          << said;
    }
    kv::ProcessId copy = 0;
    if (c.starts) (void)kvtest::WaitUntil([&] { return (copy = kvtest::ProgramOfRoot("KvUi", root.str())) != 0; }, kvtest::kPeerWait);
    if (!c.starts) copy = kvtest::ProgramOfRoot("KvUi", root.str());
    EXPECT_EQ(copy != 0, c.starts);
    if (copy) {
      std::ifstream in("/proc/" + std::to_string(copy) + "/environ", std::ios::binary);
      std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(environ.find(std::string("QT_QPA_PLATFORM=offscreen") + '\0'), std::string::npos);
      EXPECT_EQ(environ.find("KV_SESSION_"), std::string::npos);
      (void)kv::TerminateProcess(copy, 10s);
    }
  }
}

}  // namespace
