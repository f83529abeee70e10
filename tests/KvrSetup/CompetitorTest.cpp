// Competitor detection and removal on fakes of the four seams (processes, uninstaller,
// windows) with the registry stand-in and a manual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "KvrSetup/AcceleratorDetectorList.h"
#include "common/WindowsCommandLine.h"
#include "platform/Clock.h"
#include "platform/MessageChannel.h"
#include "platform/Notice.h"
#include "platform/RegistryKey.h"
#include "tests/KvrSetup/SetupTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Returns the entries exactly as the test set them, so a test sees only the processes it lists.
// Later tests put 1000, the first pid the runner hands out, as the second field of helper
// processes.
class FakeProcesses : public CompetitorProcessList {
 public:
  std::vector<ProcessEntry> List() override { return entries; }
  std::vector<ProcessEntry> entries;
};

// Started processes get ids from 1000; a process ends at the clock time given in
// `end_at` (never when missing).
class FakeRunner : public UninstallerRunner {
 public:
  // Joins argv with single spaces and records "line@folder". For example, {"/p/trayctl",
  // "/UNINSTALL"} started in "/p/" is recorded as "/p/trayctl /UNINSTALL@/p/". The pid is 1000
  // plus the count of earlier starts, so the first start is 1000 and the second is 1001.
  Result<ProcessId> Start(const std::vector<std::string>& argv, const std::string& folder) override {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    started.push_back(line + "@" + folder);
    return static_cast<ProcessId>(1000 + started.size() - 1);
  }
  // Records "pid@clock-ms" so tests can check when a later stage was taken over, as in
  // "2002@1500". It always reports success.
  bool Follow(ProcessId pid) override {
    followed.push_back(std::to_string(pid) + "@" + std::to_string(MonotonicMs()));
    return true;
  }
  // A pid with no entry in end_at never ends. count is checked first so that operator[] never
  // inserts a missing pid. With end_at[1000] = 0, the first started process counts as ended at any
  // clock time.
  bool HasEnded(ProcessId pid) override { return end_at.count(pid) && MonotonicMs() >= end_at[pid]; }
  std::vector<std::string> started, followed;
  std::map<ProcessId, uint64_t> end_at;
};

// Records each command or click as text ("command 9 to <title>", "click 1729 in <title>") in
// actions and touches no real window, so tests compare the answers given to dialogs.
class FakeWindows : public DesktopWindowList {
 public:
  std::vector<DesktopWindow> List() override { return windows; }
  void SendCommand(const DesktopWindow& w, uint32_t command) override {
    actions.push_back("command " + std::to_string(command) + " to " + w.title);
  }
  void ClickControl(const DesktopWindow& w, int id) override {
    actions.push_back("click " + std::to_string(id) + " in " + w.title);
  }
  std::vector<DesktopWindow> windows;
  std::vector<std::string> actions;
};

// Wires all seams to fakes owned here, so a fixture must outlive any AcceleratorDetectorList built
// from its seams. Members build in declaration order: scoped gets the already-built clock and is
// destroyed before it.
struct Fixture {
  kvtest::KvRootScope root;
  ManualClock clock;
  ScopedClock scoped{clock};
  FakeProcesses processes;
  SystemRegistryView registry;
  FakeRunner runner;
  FakeWindows windows;
  std::unique_ptr<kvtest::RecordingSetupUi> ui;
  CompetitorSeams seams;

  // The answers script the prompts, one line per expected box, such as "142 ok" or "142 cancel".
  // An empty string expects none. The UI lives on the heap, and seams.ui points at it.
  explicit Fixture(const std::string& answers) : ui(std::make_unique<kvtest::RecordingSetupUi>(answers)) {
    seams.processes = &processes;
    seams.registry = &registry;
    seams.runner = &runner;
    seams.windows = &windows;
    seams.ui = ui.get();
  }
  // An executable file only its owner may change.
  std::string Program(const std::string& relative) {
    fs::path p = root.path() / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  void Seed(const std::string& key, const std::string& value, const std::string& text) {
    auto k = RegistryKey::Create(RegistryHive::LocalMachine, key);
    ASSERT_TRUE(k.ok());
    ASSERT_FALSE(k->SetString(value, text));
  }
};

// A competitor that is both running from a folder and named in the registry yields exactly one
// prompt. OK starts trayctl /UNINSTALL in that folder. end_at[1000] = 0 makes it end at once, so
// the detector is done and nothing else is found.
TEST(Competitor, RunningAndInTheRegistryIsOfferedOnce) {
  Fixture f("142 ok\n");
  const std::string folder = (f.root.path() / "propel").string();
  f.Program("propel/trayctl");
  // The running program's path and the InstallLocation value name the same folder. A second box
  // would mean the two sources were offered separately.
  f.processes.entries = {{50, 1, folder + "/PropelAC"}};
  f.Seed("SOFTWARE\\Propel Software\\Propel Accelerator", "InstallLocation", folder);
  f.runner.end_at[1000] = 0;
  AcceleratorDetectorList list(f.seams);
  EXPECT_TRUE(ConfirmCompetitorRemoval(*f.ui, list));
  ASSERT_EQ(f.ui->boxes.size(), 1u);
  // The folder in the text carries a trailing "/" that the registry value lacks.
  EXPECT_EQ(f.ui->boxes[0], "142: Propel Accelerator was found in the directory " + folder +
                                "/. It is required to uninstall it before installing tolvenmarkgate Accelerator. "
                                "\n\nClick OK to uninstall Propel Accelerator.");
  EXPECT_EQ(f.ui->captions[0], "tolvenmarkgate Accelerator");
  // Shows both the program resolved inside the folder and the working folder with its separator.
  EXPECT_EQ(f.runner.started, (std::vector<std::string>{folder + "/trayctl /UNINSTALL@" + folder + "/"}));
  EXPECT_TRUE(list.Detectors()[0]->Done());
  EXPECT_FALSE(list.FindNext());
}

// Collects notice lines. The sink takes a plain function pointer, so the lines go to a global that
// each use clears first.
std::vector<std::string> g_notices;
void RecordNotice(const char* line) { g_notices.emplace_back(line); }

// An uninstaller that cannot start is said once, with the reason, on setup's output;
// the competitor stays and is not offered again, whatever the answers (an unattended run
// answers OK every time).
TEST(Competitor, UninstallerThatCannotStartIsSaidOnceAndNotOfferedAgain) {
  struct Case {
    const char* name;
    const char* answers;
    int detector;
    size_t boxes;
    std::string reason;  // in the notice; empty: no notice
  };
  kvtest::KvRootScope paths;
  const fs::path missing = paths.path() / "missing" / "unins";
  const fs::path propel = paths.path() / "propel";
  fs::create_directories(propel);
  // The answer strings hold more OKs than boxes are expected, which proves a competitor whose
  // uninstaller cannot start is not offered again. Row 0's reason names trayctl.exe as read, and
  // row 2 with only a Version value falls back to a default command that is not a full path, so it
  // also shows an error box.
  const Case cases[] = {
      {"Slipstream, a command that is no file: OK", "142 ok\n142 ok\n142 ok\n", 1, 1,
       missing.string() + " is no program file"},
      {"Propel without trayctl in its folder: OK", "142 ok\n142 ok\n", 0, 1,
       (propel / "trayctl.exe").string() + " is no program file"},
      {"Cancel at the first prompt", "142 cancel\n", 1, 1, ""},
      {"QuickCat's default command, and its message", "142 ok\ncompetitor-error ok\n142 ok\n", 2, 2,
       "MsiExec.exe is not a full path"},
  };
  // Each case gets a fresh fixture. The sink is reset to nullptr after the run so no later code
  // writes into g_notices.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.answers);
    if (c.detector == 2) {
      f.Seed("SOFTWARE\\QuikCAT", "Version", "1");
    } else if (c.detector == 1) {
      f.Seed("SOFTWARE\\SlipStream", "UninstallPath", missing.string());
    } else {
      f.Seed("SOFTWARE\\Propel Software\\Propel Accelerator", "InstallLocation", propel.string());
    }
    AcceleratorDetectorList list(f.seams);
    g_notices.clear();
    SetNoticeSink(&RecordNotice);
    EXPECT_TRUE(ConfirmCompetitorRemoval(*f.ui, list));
    SetNoticeSink(nullptr);
    EXPECT_FALSE(list.FindNext());
    EXPECT_EQ(f.ui->boxes.size(), c.boxes);
    EXPECT_TRUE(f.ui->unexpected.empty());
    EXPECT_TRUE(f.runner.started.empty());
    // The detector counts as done even though no uninstaller was started.
    EXPECT_TRUE(list.Detectors()[c.detector]->Done());
    if (c.reason.empty()) {
      EXPECT_TRUE(g_notices.empty());
    } else {
      ASSERT_EQ(g_notices.size(), 1u);
      // The expected notice takes the display name from CompetitorRows, so it follows the row
      // table rather than a copy in the test.
      const std::string name = CompetitorRows()[c.detector].name;
      EXPECT_EQ(g_notices[0], "setup: the uninstaller of " + name + " cannot be started: " + c.reason + "; " + name +
                                  " stays installed and is not offered again");
    }
    if (c.detector == 2) {
      // Only the prefix of the error box is checked. The caption is the same as the prompt's.
      EXPECT_EQ(f.ui->boxes[1].substr(0, 10), "9003: Erro");
      EXPECT_EQ(f.ui->captions[1], "tolvenmarkgate Accelerator");
      EXPECT_EQ(list.Detectors()[2]->UninstallCommand(), kQuickCatDefaultCommand);
    }
  }
  // A start that fails says the system's reason.
  Fixture f("142 ok\n");
  // A real program file here makes the command pass its checks, so the failure comes from Start
  // itself.
  f.Program("slip/unins");
  f.Seed("SOFTWARE\\SlipStream", "UninstallPath", (f.root.path() / "slip" / "unins").string());
  // Only Start is overridden, and it fails with a system error code. The notice must carry that
  // code's message text.
  struct FailingRunner : FakeRunner {
    Result<ProcessId> Start(const std::vector<std::string>&, const std::string&) override {
      return std::make_error_code(std::errc::resource_unavailable_try_again);
    }
  } failing;
  // The runner is swapped before the list is built from the seams.
  f.seams.runner = &failing;
  AcceleratorDetectorList list(f.seams);
  g_notices.clear();
  SetNoticeSink(&RecordNotice);
  EXPECT_TRUE(ConfirmCompetitorRemoval(*f.ui, list));
  SetNoticeSink(nullptr);
  ASSERT_EQ(g_notices.size(), 1u);
  EXPECT_NE(g_notices[0].find(": " + std::make_error_code(std::errc::resource_unavailable_try_again).message() +
                              "; Slipstream Accelerator stays installed"),
            std::string::npos)
      << g_notices[0];
  EXPECT_EQ(f.ui->boxes.size(), 1u);
}

// The product's view of the running programs: a process counts only in setup's own
// mount namespace and while the file at the path it names is the one it runs.
TEST(Competitor, SystemProcessListShowsOnlyProgramsSetupSeesItself) {
  // The root folder is opened to others so the other user started below can reach its folder
  // inside the root.
  kvtest::KvRootScope root;
  ::chmod(root.path().c_str(), 0755);
  const fs::path own = root.path() / "own" / "PropelAC";
  const fs::path replaced = root.path() / "replaced" / "PropelAC";
  // Two separate copies of sleep make each process's /proc exe link name its own path.
  for (const fs::path& p : {own, replaced}) {
    fs::create_directories(p.parent_path());
    fs::copy_file("/bin/sleep", p);
    ::chmod(p.c_str(), 0755);
  }
  auto start = [](ProcessStart s) {
    auto p = Process::Start(s);
    EXPECT_TRUE(p.ok());
    return std::move(*p);
  };
  // Waits up to 10 s until /proc/<pid>/exe resolves to exe, that is, until the exec has finished.
  auto running = [](const Process& p, const fs::path& exe) {
    return kvtest::WaitUntil([&] {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(p.pid()) + "/exe", ec) == exe;
    }, std::chrono::seconds(10));
  };
  Process a = start({.program = own, .args = {"60"}});
  Process b = start({.program = replaced, .args = {"60"}});
  ASSERT_TRUE(running(a, own) && running(b, replaced));
  // Another file now lies where b's program was.
  fs::copy_file("/bin/true", replaced.string() + ".new");
  fs::rename(replaced.string() + ".new", replaced);
  std::optional<Process> other;
  // This runs only as root with unshare present. It starts a program as another uid inside new
  // user and mount namespaces, where /usr/local/bin shows that user's folder. If it never comes
  // up, the check is skipped.
  if (::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0 && fs::is_directory("/usr/local/bin")) {
    // Another user's namespace in which their folder lies over /usr/local/bin.
    const fs::path theirs = root.path() / "theirs";
    fs::create_directories(theirs);
    fs::copy_file("/bin/sleep", theirs / "PropelAC");
    ::chmod((theirs / "PropelAC").c_str(), 0755);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    other = start({.program = "/usr/bin/setpriv",
                   .args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/unshare", "-rm", "/bin/sh", "-c",
                    "mount --bind '" + theirs.string() + "' /usr/local/bin && exec /usr/local/bin/PropelAC 60"}});
    if (!running(*other, "/usr/local/bin/PropelAC")) other.reset();
  }
  SystemProcessList list;
  std::map<ProcessId, std::string> seen;
  // seen maps pid to program. A pid missing here reads as an empty string in the equality check
  // below.
  for (const auto& e : list.List()) seen[e.pid] = e.program.string();
  EXPECT_EQ(seen[a.pid()], own.string());
  EXPECT_EQ(seen.count(b.pid()), 0u);
  if (other) {
    EXPECT_EQ(seen.count(other->pid()), 0u);
    (void)other->Terminate(0, std::chrono::milliseconds(0));
  }
  // The test process itself is listed, since its own program file is unchanged.
  EXPECT_EQ(seen.count(::getpid()), 1u);
  (void)a.Terminate(0, std::chrono::milliseconds(0));
  (void)b.Terminate(0, std::chrono::milliseconds(0));
}

// CheckUninstallCommand takes split argv and whether the program was quoted, and returns the argv
// to run or nothing. The cases refuse bare names, missing files, folders, empty lines, and files
// writable by group or others (0775, 0757).
TEST(Competitor, OnlySafeCommandsRun) {
  kvtest::KvRootScope root;
  auto make = [&](const std::string& rel, mode_t mode) {
    fs::path p = root.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    ::chmod(p.c_str(), mode);
    return p.string();
  };
  const std::string ok = make("app/unins", 0755);
  make("app/trayctl", 0755);
  const std::string others = make("app/shared", 0757);
  const std::string group = make("app/group", 0775);
  // The unquoted path with a space is refused even though its first word names a runnable file.
  // The same file named alone runs, and the quoted spaced path runs.
  make("my", 0755);  // a program planted on the first word of an unquoted path
  const std::string spaced = make("my prog/unins", 0755);
  fs::create_directories(root.path() / "adir");
  struct Case {
    std::string line;
    bool runs;
  };
  const std::vector<Case> cases = {
      {ok + " /S", true},
      {"\"" + ok + "\" /S", true},
      {(root.path() / "app" / "trayctl.exe").string() + " /UNINSTALL", true},  // the Windows name maps
      {"unins /S", false},
      {"MsiExec.exe /qf /I{83A018E4-8934-41F9-B9E7-C8ADFD52FA74}", false},
      {(root.path() / "app" / "missing").string(), false},
      {others, false},
      {group, false},
      {(root.path() / "adir").string(), false},
      {spaced + " /S", false},
      {(root.path() / "my").string() + " /S", true},
      {"\"" + spaced + "\" /S", true},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto split = SplitWindowsCommandLine(c.line);
    EXPECT_EQ(CheckUninstallCommand(split.argv, split.program_quoted).has_value(), c.runs);
  }
  // As root, a program owned by another uid is refused even when its mode is 0755.
  if (::geteuid() == 0) {
    ::chown(ok.c_str(), 65534, 65534);
    EXPECT_FALSE(CheckUninstallCommand({ok}, true).has_value());  // root runs only root's programs
  }
}

// Only installations in folders that only root (or, without root, the caller) writes
// count: a program another user planted in a folder of their own, or behind a link to a
// program of root's, is never run; a link is followed and the real program runs.
TEST(Competitor, OnlyRootOnlyFoldersCount) {
  // IsRootOnlyFolder, IsRunning and CheckUninstallCommand must agree on each folder. Each trayctl
  // is a link to the canonical /bin/sh.
  kvtest::KvRootScope root;
  auto folder = [&](const std::string& rel, mode_t mode) {
    fs::path p = root.path() / rel;
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
    return p;
  };
  const fs::path mine = folder("mine", 0755);
  const fs::path open = folder("open", 0777);
  // The sticky bit does not help: a folder everybody writes is refused either way.
  const fs::path sticky = folder("sticky", 01777);
  const fs::path real_make = fs::canonical("/bin/sh");
  for (const fs::path& f : {mine, open, sticky}) fs::create_symlink(real_make, f / "trayctl");
  struct Case {
    std::string name;
    fs::path folder;
    bool counts;
  };
  std::vector<Case> cases = {{"a folder of the caller's", mine, true},
                             {"a folder everybody writes", open, false},
                             {"a sticky folder everybody writes", sticky, false},
                             {"a relative folder", "propel", false},
                             {"a missing folder", root.path() / "missing", false}};
  // As root, both the link and its folder are handed to another uid. A link owned by that user to
  // root's program still does not count.
  if (::geteuid() == 0) {
    const fs::path theirs = folder("theirs", 0755);
    fs::create_symlink(real_make, theirs / "trayctl");
    ASSERT_EQ(::lchown((theirs / "trayctl").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    cases.push_back({"another user's folder, a link to a program of root's", theirs, false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRootOnlyFolder(c.folder.string()), c.counts);
    CompetitorSeams seams;
    // Built with empty seams, IsRunning on a path inside the folder gives the folder check's
    // verdict.
    CompetitorDetector propel(CompetitorRows()[0], seams);
    EXPECT_EQ(propel.IsRunning((c.folder / "PropelAC").string()), c.counts);
    auto argv = CheckUninstallCommand({(c.folder / "trayctl").string(), "/UNINSTALL"}, true);
    // A missing folder has no link, so the command fails there as well.
    EXPECT_EQ(argv.has_value(), c.counts && fs::exists(c.folder));
    if (argv) {
      // The link is resolved: the argv names the real program, not the link.
      EXPECT_EQ((*argv)[0], real_make.string());
    }
  }
}

// Each case gives the windows present, the exact actions expected and the pids expected to be
// followed. A window's fourth field is its owner: 1000 is the started uninstaller, 2001 its listed
// helper, and 999 unrelated.
TEST(Competitor, DialogsOfTheFollowedProcessAreAnswered) {
  struct Case {
    const char* name;
    int detector;  // 0 Propel, 1 Slipstream, 2 QuickCat
    std::vector<DesktopWindow> windows;
    std::vector<std::string> actions;
    std::vector<std::string> followed;
  };
  const std::vector<DesktopControl> propel_buttons = {{3, "Button", "&Cancel"}, {9, "button", "Uninstall"}};
  // In the first case, only one of two matching windows is answered, and the match ignores case.
  // In the QuickCat-style case, 1729 is clicked although 1643 comes first in the window, so the
  // order is the detector's own.
  const std::vector<Case> cases = {
      {"Propel: the Uninstall button of a lower-case title; one answer per round",
       0,
       {{"a", "propel uninstall", "#32770", 1000, propel_buttons}, {"b", "Propel", "#32770", 1000, {}}},
       {"command 9 to propel uninstall"},
       {}},
      {"Propel: No to a notice", 0, {{"a", "Nferno notice", "#32770", 1000, {}}}, {"command 7 to Nferno notice"}, {}},
      {"Propel: an unrelated window with the words gets nothing",
       0,
       {{"a", "Propel Uninstall", "#32770", 999, propel_buttons}},
       {},
       {}},
      {"Slipstream: a child's dialog is answered and its process followed",
       1,
       {{"a", "High Speed Dial-Up Setup", "#32770", 2001, {}}},
       {"command 6 to High Speed Dial-Up Setup"},
       {"2001@1500"}},
      {"Slipstream: an unrelated HIGH SPEED DIAL-UP window gets nothing and is not followed",
       1,
       {{"a", "HIGH SPEED DIAL-UP", "#32770", 999, {}}},
       {},
       {}},
      {"Slipstream: application active", 1, {{"a", "Application Active", "x", 1000, {}}}, {"command 6 to Application Active"}, {}},
      {"Slipstream: 16-bit subsystem",
       1,
       {{"a", "16 bit Windows Subsystem", "x", 1000, {}}},
       {"command 1 to 16 bit Windows Subsystem"},
       {}},
      {"QuickCat: the first existing control of the installer dialog",
       2,
       {{"a", "quickcat.example setup", "MsiDialogCloseClass", 1000, {{1643, "Button", ""}, {1729, "Button", ""}}}},
       {"click 1729 in quickcat.example setup"},
       {}},
      {"QuickCat: another class gets nothing", 2, {{"a", "quickcat.example setup", "#32770", 1000, {{1620, "", ""}}}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty answers: Uninstall is called directly, so no prompt may appear.
    Fixture f("");
    const std::string unins = f.Program("comp/unins");
    const std::string folder = (f.root.path() / "comp").string();
    f.Program("comp/trayctl");
    // Row 0 is found through the running program, which IsRunning must see before Uninstall.
    if (c.detector == 0) f.processes.entries = {{50, 1, folder + "/PropelAC"}};
    if (c.detector == 1) f.Seed("SOFTWARE\\SlipStream", "UninstallPath", unins);
    if (c.detector == 2) f.Seed("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\quickcat.example", "UninstallPath", unins);
    // The helper 2001, listed with 1000 as its second field, is present in every case. It is
    // followed only when one of its windows is answered.
    f.processes.entries.push_back({2001, 1000, "/usr/bin/helper"});
    f.windows.windows = c.windows;
    f.runner.end_at[1000] = 0;
    f.runner.end_at[2001] = 0;
    AcceleratorDetectorList list(f.seams);
    auto& detector = *list.Detectors()[static_cast<size_t>(c.detector)];
    if (c.detector == 0) {
      ASSERT_TRUE(detector.IsRunning(folder + "/PropelAC"));
    }
    detector.Uninstall();
    ASSERT_EQ(f.runner.started.size(), 1u);
    EXPECT_EQ(f.windows.actions, c.actions);
    EXPECT_EQ(f.runner.followed, c.followed);
    EXPECT_TRUE(detector.Done());
  }
}

// The first stage ends at once and hands over to 2002, which is followed at 1500 ms and ends at
// 4000. The clock stopping at exactly 4000 shows the wait ends as soon as HasEnded turns true.
TEST(Competitor, SecondStageIsFollowedAfterASecondAndTheLimitEndsTheWait) {
  Fixture f("");
  const std::string folder = (f.root.path() / "propel").string();
  f.Program("propel/trayctl");
  f.processes.entries = {{1000, 1, folder + "/trayctl"}, {2002, 1000, "/tmp/Unwise"}};
  f.runner.end_at[1000] = 0;     // the first stage hands over at once
  f.runner.end_at[2002] = 4000;  // the second stage takes a while
  AcceleratorDetectorList list(f.seams);
  auto& detector = *list.Detectors()[0];
  // The ".exe" name maps to the same running program.
  ASSERT_TRUE(detector.IsRunning(folder + "/PropelAC.exe"));
  detector.Uninstall();
  EXPECT_EQ(f.runner.followed, (std::vector<std::string>{"2002@1500"}));
  EXPECT_EQ(detector.FollowedPid(), 2002);
  EXPECT_TRUE(detector.Done());
  EXPECT_EQ(f.clock.MonotonicMs(), 4000u);

  // An uninstaller that never ends is left alone when its time is up, and offered again
  // until the user keeps the competitor.
  Fixture g("142 ok\n142 cancel\n");
  g.Program("propel/trayctl");
  // No end_at entry is set, so 1000 never ends. The 5000 ms limit ends the wait, the competitor is
  // offered again, and cancel keeps it, giving two boxes and one start.
  g.Seed("SOFTWARE\\Propel\\Propel Accelerator", "InstallLocation", (g.root.path() / "propel").string());
  g.seams.time_limit = std::chrono::milliseconds(5000);
  AcceleratorDetectorList again(g.seams);
  EXPECT_TRUE(ConfirmCompetitorRemoval(*g.ui, again));
  EXPECT_EQ(g.clock.MonotonicMs(), 5000u);
  EXPECT_EQ(g.runner.started.size(), 1u);
  EXPECT_EQ(g.ui->boxes.size(), 2u);
}

// The folder comes from the InstallationDir value and gains a "/". The command comes from the
// quoted UninstallPath, and the recorded start shows the quotes removed.
TEST(Competitor, SlipstreamFolderGetsASeparatorAndTheFallbackKeyGivesTheCommand) {
  Fixture f("");
  const std::string unins = f.Program("bin/unins");
  const std::string slip = (f.root.path() / "slip").string();
  fs::create_directories(slip);
  f.Seed("SOFTWARE\\MySlipStream", "InstallationDir", slip);
  f.Seed("SOFTWARE\\SlipStream", "UninstallPath", "\"" + unins + "\" /S");
  f.runner.end_at[1000] = 0;
  AcceleratorDetectorList list(f.seams);
  ASSERT_TRUE(list.FindNext());
  std::string name, folder;
  list.Current()->GetNameAndFolder(name, folder);
  EXPECT_EQ(name, "Slipstream Accelerator");
  EXPECT_EQ(folder, slip + "/");
  list.Current()->Uninstall();
  EXPECT_EQ(f.runner.started, (std::vector<std::string>{unins + " /S@" + slip + "/"}));

  // A folder the registry names that others may write is no place to run it in.
  Fixture g("");
  // With a 0777 folder named, the start still happens but runs in "/", which the part after '@'
  // shows.
  const std::string other = (g.root.path() / "open").string();
  fs::create_directories(other);
  ::chmod(other.c_str(), 0777);
  g.Seed("SOFTWARE\\MySlipStream", "InstallationDir", other);
  g.Seed("SOFTWARE\\SlipStream", "UninstallPath", "\"" + g.Program("bin/unins") + "\" /S");
  g.runner.end_at[1000] = 0;
  AcceleratorDetectorList second(g.seams);
  ASSERT_TRUE(second.FindNext());
  second.Current()->Uninstall();
  ASSERT_EQ(g.runner.started.size(), 1u);
  EXPECT_EQ(g.runner.started[0].substr(g.runner.started[0].find('@')), "@/");
}

// A real channel window is created with a class and title. The list reports it with this process
// as owner and no controls.
TEST(Competitor, ChannelWindowsAreListedWithTheirOwnerAndTakeCommands) {
  kvtest::KvRootScope root;
  std::vector<int64_t> commands;
  // The handler keeps the wparam of messages with the id that SendCommand uses, as the expected
  // {7} shows.
  auto window = MessageWindow::Create("#32770", "Uninstall Propel", [&](const WindowMessage& m) {
    if (m.message == 0x0111) commands.push_back(m.wparam);
    return int64_t{0};
  });
  ASSERT_TRUE(window.ok());
  ChannelWindowList list(std::nullopt);
  auto windows = list.List();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].title, "Uninstall Propel");
  EXPECT_EQ(windows[0].window_class, "#32770");
  EXPECT_EQ(windows[0].owner, ::getpid());
  EXPECT_TRUE(windows[0].controls.empty());
  list.SendCommand(windows[0], 7);
  (*window)->Pump(std::chrono::milliseconds(2000));
  EXPECT_EQ(commands, (std::vector<int64_t>{7}));
}

}  // namespace
}  // namespace kv
