// Removal, quarantine and restore in a temporary system with real files, links,
// registry values and processes. The complete removal runs in a PID namespace of its
// own where the system allows one, so that it can end only what the test started.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "KvUi/spyware/CSpywareDatabase.h"
#include "KvUi/spyware/CSpywareRemover.h"
#include "common/SwapNibbles.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/RegistryKey.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using kv::CScanEntry;
using kv::CScanEntryList;
using kv::CSpywareRemover;
using kv::RegistryHive;
using kv::RegistryKey;
using R = CSpywareRemover;

// Tests of CSpywareRemover against a throwaway user system, using the Run subkey below under the
// current-user hive as the registry place. RemoverSystem builds that system: environment variables
// point HOME and the XDG folders into a temporary directory, db.def is written into the data
// folder, and a copy of /bin/sleep stands in as the unwanted program. PlaceEveryKind then plants
// four startup entries for it: a Run value, an autostart file, a systemd user unit with its wants
// link, and a crontab @reboot line. Each test scans through a fresh database, keeps only entries
// inside the temporary tree, and hands them to Remove, Restore, RetryPending or Purge. It then
// compares file identities, status bits, the removed and retry lists, and the removal log. Two
// small subclasses either inject rename and registry failures or expose the rename step to direct
// calls.
const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// A file that cannot be opened reads as an empty string, so callers cannot tell a missing file
// from an empty one.
std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Always truncates, and creates missing parent folders first; write errors go unchecked.
void WriteFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Uses symlink_status so that a dangling link still counts as present; any error reads as absent.
bool Present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A snapshot used to prove a file was moved back rather than rebuilt. The defaulted == compares
// every field, so a restore must keep the inode, mode, owner and nanosecond mtime, not just the
// bytes.
struct FileId {
  std::string bytes;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  int64_t mtime = 0;
  bool operator==(const FileId&) const = default;
};

// lstat does not follow links, so a link is described by itself; a path that cannot be stat'ed
// gives a default FileId with empty bytes and zero fields.
FileId Identify(const fs::path& file) {
  struct stat st {};
  FileId id;
  if (::lstat(file.c_str(), &st) != 0) return id;
  // Only regular files have their bytes read; links and folders compare by metadata alone.
  id.bytes = S_ISREG(st.st_mode) ? Read(file) : "";
  id.inode = st.st_ino;
  id.mode = st.st_mode;
  id.uid = st.st_uid;
  id.gid = st.st_gid;
  // Folds the timestamp into nanoseconds: 2 s plus 5 ns becomes 2000000005.
  id.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

// False both when the key cannot be opened and when the value is missing.
bool RunValueExists(const std::string& name) {
  auto key = RegistryKey::Open(RegistryHive::CurrentUser, kRunKey);
  return key.ok() && key->GetValue(name).ok();
}

// A temporary system: home, XDG folders, crontab, a database naming "Evil Co".
class RemoverSystem {
 public:
  // The home name holds a space, so every planted command quotes the program path. root_ and sys_
  // are built before this body runs, so DataFolder() already resolves under the test root here.
  RemoverSystem() {
    home_ = sys_.path() / "Home User";
    config_ = home_ / ".config";
    fs::create_directories(config_ / "autostart");
    home_env_.emplace("HOME", home_.string());
    config_env_.emplace("XDG_CONFIG_HOME", config_.string());
    dirs_env_.emplace("XDG_CONFIG_DIRS", (sys_.path() / "etc/xdg").string());
    std::string db = "-version-|3||\r\nSpy Agent|\\evil co;spyagent||\r\n";
    // The database text is run through SwapNibbles in place before it is written.
    kv::SwapNibbles(db.data(), db.size());
    WriteFile(kv::DataFolder() / "db.def", db);
    spy = home_ / "Evil Co" / "SpyAgent";
    fs::create_directories(spy.parent_path());
    // A real executable is needed so that a started copy shows the spy path in /proc/<pid>/exe.
    fs::copy_file("/bin/sleep", spy);
    // Sets owner rwx and group r-x with nothing for others, replacing whatever mode the copy got.
    fs::permissions(spy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    WriteFile(home_ / "Evil Co" / "settings.bin", "payload");
    // Only the path is fixed here; PlaceEveryKind writes the crontab itself.
    crontab = sys_.path() / "crontab";
  }
  // Each call reads db.def again, so a test that rewrites db.def is seen by its next Scan. The
  // crontab setting is aimed at the temporary file, and the machine-wide unit, preload,
  // environment and nsswitch settings are emptied.
  kv::CSpywareDatabase Database() {
    kv::CSpywareDatabase db(kv::DataFolder());
    db.SetMessageHandler([](uint32_t) {});
    db.Settings().crontabFile = crontab;
    db.Settings().machineUnitFolders.clear();
    db.Settings().preloadFile.clear();
    db.Settings().machineEnvironmentFolders.clear();
    db.Settings().nsswitchFile.clear();
    return db;
  }
  // The boolean returned by db.Scan is passed out through fullRights when a pointer is given. The
  // "other" list is thrown away, and only spyware entries whose command contains the temporary
  // root's path are kept, so entries from the real machine never reach a remover.
  CScanEntryList Scan(bool* fullRights = nullptr) {
    auto db = Database();
    CScanEntryList spyware, other;
    kv::ScanCounts counts{};
    bool full = db.Scan(spyware, other, counts, false);
    if (fullRights) *fullRights = full;
    CScanEntryList mine;
    for (const auto& e : spyware)
      if (e.command.find(sys_.path().string()) != std::string::npos) mine.Add(e);
    return mine;
  }

  // Declared first, so it is destroyed last: the environment variables are restored, then the
  // temporary tree goes, then this scope ends.
  kvtest::KvRootScope root_;
  kvtest::TempDir sys_{"spyremove"};
  fs::path home_, config_, spy, crontab;
  std::optional<kvtest::ScopedEnv> home_env_, config_env_, dirs_env_;
};

// Plants the four kinds the scan is expected to report. An ASSERT failing here returns only from
// this helper, not from the calling test.
void PlaceEveryKind(RemoverSystem& s) {
  auto key = RegistryKey::Create(RegistryHive::CurrentUser, kRunKey);
  ASSERT_TRUE(key.ok());
  // SetString returns an error value, so ASSERT_FALSE expects none.
  ASSERT_FALSE(key->SetString("SpyAgent", "\"" + s.spy.string() + "\" 30"));
  WriteFile(s.config_ / "autostart/Spy Start.desktop", "[Desktop Entry]\nExec=\"" + s.spy.string() + "\" --login\n");
  fs::path units = s.config_ / "systemd/user";
  WriteFile(units / "spy.service", "[Service]\nExecStart=\"" + s.spy.string() + "\" --unit\n");
  fs::create_directories(units / "default.target.wants");
  // A relative link, the form systemctl enable makes; Undo must bring back this exact target text.
  fs::create_symlink("../spy.service", units / "default.target.wants/spy.service");
  // Only the @reboot line names the program. The MAILTO line, the comment and the other job must
  // survive, and the byte-for-byte comparison after Undo checks that.
  WriteFile(s.crontab, "MAILTO=\"\"\n@reboot \"" + s.spy.string() + "\" --cron\n# keep\n*/5 * * * * /bin/true\n");
}

// Runs one test of this binary again inside a new PID namespace when the system
// allows it; false when it does not (the test then runs in this process).
bool RunInPidNamespace(const std::string& test, int* exitCode) {
  // A trial run of unshare -pf --mount-proc; any failure, a wait longer than 10 seconds or a
  // non-zero exit means no namespace and a false return.
  auto probe = kv::Process::Start({"unshare", {"-pf", "--mount-proc", "true"}, {}, {}, {}, {}});
  if (!probe.ok() || probe->Wait(std::chrono::seconds(10)) != kv::WaitResult::kExited || probe->ExitCode() != 0)
    return false;
  // Starts this same binary again, filtered to the one test, with KVTEST_CHILD=1 so the child runs
  // the body instead of forking once more.
  auto child = kv::Process::Start(
      {"unshare", {"-pf", "--mount-proc", kvtest::SelfPath(), "--gtest_filter=" + test}, {{"KVTEST_CHILD", "1"}}, {}, {}, {}});
  if (!child.ok()) return false;
  // After 60 seconds the child is terminated and -1 is reported, which fails the caller's
  // EXPECT_EQ against 0.
  if (child->Wait(std::chrono::seconds(60)) != kv::WaitResult::kExited) {
    (void)child->Terminate(1, std::chrono::milliseconds(0));
    *exitCode = -1;
  } else {
    *exitCode = *child->ExitCode();
  }
  // True means the test ran in the namespace, whatever its exit code; the code carries the result.
  return true;
}

void CompleteRemovalAndUndo() {
  RemoverSystem s;
  PlaceEveryKind(s);
  // Since the program is a copy of sleep, the argument 30 keeps it alive for 30 seconds, long
  // enough for the scan and the removal to find it running.
  auto agent = kv::Process::Start({s.spy, {"30"}, {}, {}, {}, {}});
  ASSERT_TRUE(agent.ok());
  // Waits until the kernel reports the spy path as the image, so the scan cannot see the process
  // before exec has finished.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return fs::read_symlink("/proc/" + std::to_string(agent->pid()) + "/exe") == s.spy; },
                                std::chrono::seconds(5)));
  bool full = false;
  CScanEntryList found = s.Scan(&full);
  // Full rights are needed for the complete mode to end processes and rename files.
  ASSERT_TRUE(full);
  ASSERT_EQ(found.Size(), 4u);  // Run value, autostart file, unit, @reboot line; the process only once
  // Snapshots taken before removal, compared after Undo.
  const FileId spyBefore = Identify(s.spy), dataBefore = Identify(s.home_ / "Evil Co/settings.bin");
  const FileId folderBefore = Identify(s.home_ / "Evil Co");
  const std::string cronBefore = Read(s.crontab);
  fs::path link = s.config_ / "systemd/user/default.target.wants/spy.service";

  CSpywareRemover remover(kv::DataFolder());
  // Remove returns false when every step succeeds; the failure tests expect true.
  EXPECT_FALSE(remover.Remove(true, found, true, true));
  // The program was ended by a signal, set aside and renamed back, and its folder went
  // to quarantine under its own parent.
  ASSERT_EQ(agent->Wait(std::chrono::seconds(10)), kv::WaitResult::kExited);
  // The exit code is 128 plus the signal number, 143 for SIGTERM on Linux.
  EXPECT_EQ(agent->ExitCode(), 128 + SIGTERM);
  // Quarantine renames the folder within its own parent, adding the kv__removed_ prefix.
  fs::path quarantined = s.home_ / "kv__removed_Evil Co";
  EXPECT_FALSE(Present(s.home_ / "Evil Co"));
  EXPECT_TRUE(Present(quarantined / "SpyAgent"));
  // .kvren is the set-aside name, which must be gone once the file is renamed back.
  EXPECT_FALSE(Present(quarantined / "SpyAgent.kvren"));
  char hidden[4] = {};
  // The hidden mark is checked only where extended attributes can be read; on file systems without
  // them this check is skipped.
  if (::getxattr(quarantined.c_str(), R::kHiddenAttribute, hidden, sizeof(hidden)) >= 0) {
    EXPECT_EQ(hidden[0], '1');
  }
  EXPECT_FALSE(RunValueExists("SpyAgent"));
  EXPECT_FALSE(Present(s.config_ / "autostart/Spy Start.desktop"));
  EXPECT_TRUE(Present(s.config_ / "autostart/kv__removed_Spy Start.desktop.kvq"));
  EXPECT_FALSE(Present(link));
  // The crontab line stays in the file, commented out with the prefix, so Undo can uncomment it.
  EXPECT_NE(Read(s.crontab).find("#kv__removed_ @reboot"), std::string::npos);
  for (const auto& e : found) {
    SCOPED_TRACE(e.ToLine());
    EXPECT_FALSE(e.status & R::kNeedsRetry);
    // Each entry must end up either with its folder quarantined or with a shortcut quarantined or
    // registry value removed.
    EXPECT_TRUE(e.status & R::kFolderQuarantined || e.status & (R::kShortcutQuarantined | R::kRegistryRemoved));
  }
  std::string log = Read(kv::DataFolder() / "removal.log");
  EXPECT_NE(log.find("terminated successfully"), std::string::npos);
  EXPECT_NE(log.find("moved to quarantine."), std::string::npos);
  EXPECT_NE(log.find("---- Summary ----"), std::string::npos);
  // A second scan finds nothing of it.
  EXPECT_EQ(s.Scan().Size(), 0u);

  // Undo Last brings everything back as it was.
  ASSERT_TRUE(remover.HasRemovedList(true));
  // The removed list is read back from disk, not taken from the found entries.
  CScanEntryList removed;
  remover.ReadRemovedList(true, removed);
  ASSERT_EQ(removed.Size(), 4u);
  // An empty second list is passed to Restore.
  remover.Restore(true, removed, CScanEntryList());
  EXPECT_FALSE(remover.HasRemovedList(true));
  // Full identity, inode and mtime included, so the program must have been renamed back, not
  // copied.
  EXPECT_EQ(Identify(s.spy), spyBefore);
  EXPECT_EQ(Identify(s.home_ / "Evil Co/settings.bin"), dataBefore);
  // Only the folder's inode is compared: renaming the program inside it and back changes the
  // folder's own mtime.
  EXPECT_EQ(Identify(s.home_ / "Evil Co").inode, folderBefore.inode);
  // After Undo, getxattr returns -1 because the hidden attribute has been taken off again.
  EXPECT_EQ(::getxattr((s.home_ / "Evil Co").c_str(), R::kHiddenAttribute, hidden, sizeof(hidden)), -1);
  EXPECT_TRUE(RunValueExists("SpyAgent"));
  EXPECT_TRUE(Present(s.config_ / "autostart/Spy Start.desktop"));
  EXPECT_EQ(fs::read_symlink(link), "../spy.service");
  EXPECT_EQ(Read(s.crontab), cronBefore);
  // A full restore means the scan reports all four entries again.
  EXPECT_EQ(s.Scan().Size(), 4u);
}

// The parent either delegates to a namespaced child or, when unshare is unavailable, runs the body
// in this process.
TEST(SpywareRemoverTest, CompleteRemovalEndsSetsAsideQuarantinesAndUndoRestores) {
  if (kvtest::IsChild()) {
    CompleteRemovalAndUndo();
    return;
  }
  int code = 0;
  if (RunInPidNamespace("SpywareRemoverTest.CompleteRemovalEndsSetsAsideQuarantinesAndUndoRestores", &code))
    EXPECT_EQ(code, 0);
  else
    CompleteRemovalAndUndo();
}

// Each case asks for something the remover must refuse: a system folder, the home folder itself,
// this test program and the installed provider library.
TEST(SpywareRemoverTest, ProtectedPlacesAndProcessesAreNeverTouched) {
  RemoverSystem s;
  // The home's folder name, lower-cased by LowerAscii and wrapped in backslashes below, forms the
  // folder pattern of the home case.
  std::string homeName = s.home_.filename().string();
  struct Case {
    const char* name;
    CScanEntry entry;
  };
  auto entry = [](int type, std::string command, std::string pattern) {
    CScanEntry e;
    e.type = type;
    e.command = std::move(command);
    e.folderPattern = std::move(pattern);
    return e;
  };
  std::vector<Case> cases = {
      {"system folder", entry(0, "/usr/bin/env", "\\bin\\")},
      {"home folder", entry(0, (s.home_ / "tool").string(), "\\" + kv::LowerAscii(homeName) + "\\")},
      {"own program", entry(0, kv::ProgramPath().string(), "")},
      {"own provider", entry(kv::kEntryLayeredProvider, (kv::InstallFolder() / "lib/libKvlsp.so").string(), "")},
  };
  // Gives the home case a real file, so that only the move of the home folder itself is refused.
  WriteFile(s.home_ / "tool", "x");
  CScanEntryList chosen;
  for (const auto& c : cases) chosen.Add(c.entry);
  CSpywareRemover remover(kv::DataFolder());
  // The return value is not checked; the outcome is judged by files, status bits and the log.
  remover.Remove(true, chosen, true, true);
  EXPECT_TRUE(Present("/usr/bin/env"));
  EXPECT_TRUE(Present(s.home_ / "tool"));
  EXPECT_TRUE(Present(s.home_));
  EXPECT_TRUE(Present(kv::ProgramPath()));
  for (const auto& e : chosen) {
    EXPECT_EQ(e.status & (R::kFolderQuarantined | R::kProcessEnded | R::kShortcutQuarantined), 0u) << e.command;
    // A file in the home folder may be set aside; only the folder move must be refused.
    if (e.command != (s.home_ / "tool").string()) {
      EXPECT_EQ(e.status & R::kFileSetAside, 0u) << e.command;
    }
  }
  std::string log = Read(kv::DataFolder() / "removal.log");
  // Each refusal is logged with a fixed wording and the refused path.
  EXPECT_NE(log.find("Refused to rename /usr/bin/env"), std::string::npos) << log;
  EXPECT_NE(log.find("Refused to move directory " + s.home_.string()), std::string::npos) << log;
  EXPECT_NE(log.find("Refused to rename " + kv::ProgramPath().string()), std::string::npos) << log;
  EXPECT_NE(log.find("Refused to remove provider"), std::string::npos) << log;
  // Processes: pid 1, this process, its parent, another user's; a program of a
  // protected place; an own program.
  EXPECT_TRUE(R::IsProtectedProcess(1, "/sbin/init"));
  EXPECT_TRUE(R::IsProtectedProcess(kv::CurrentProcessId(), "/x"));
  EXPECT_TRUE(R::IsProtectedProcess(::getppid(), "/x"));
  EXPECT_TRUE(R::IsProtectedProcess(999999999, "/x"));
  auto mine = kv::Process::Start({s.spy, {"30"}, {}, {}, {}, {}});
  ASSERT_TRUE(mine.ok());
  // The same PID is protected or not depending only on the path given: the spy path is open to
  // removal, while a system program or one under the install folder is not.
  EXPECT_FALSE(R::IsProtectedProcess(mine->pid(), s.spy.string()));
  EXPECT_TRUE(R::IsProtectedProcess(mine->pid(), "/bin/sleep"));
  EXPECT_TRUE(R::IsProtectedProcess(mine->pid(), "/usr/bin/env"));
  EXPECT_TRUE(R::IsProtectedProcess(mine->pid(), (kv::InstallFolder() / "bin/KvClient").string()));
  (void)mine->Terminate(0, std::chrono::milliseconds(0));
  // Protected folders from the path side.
  for (const char* p : {"/", "/usr/share", "/lib64", "/libx", "/etc/x", "/boot", "/var", "/home"})
    EXPECT_TRUE(R::IsProtectedPath(p)) << p;
  EXPECT_TRUE(R::IsProtectedPath(kv::DataFolder()));
  // The folder holding a home folder is protected as well.
  EXPECT_TRUE(R::IsProtectedPath(s.home_.parent_path()));  // above a home folder
  EXPECT_FALSE(R::IsProtectedPath(s.home_ / "Evil Co"));
  EXPECT_FALSE(R::IsProtectedPath("/var/tmp/x"));
}

// A remover whose renames and registry writes fail where the test says.
class FailingRemover : public CSpywareRemover {
 public:
  using CSpywareRemover::CSpywareRemover;
  // Matched against the exact string of the source path.
  std::set<std::string> failRenames;
  // Only removal fails; a restore still goes through to the base class.
  bool failRegistry = false;
  // Counts every call, failed ones included; the retry test uses this to detect a second run.
  int renames = 0;

 protected:
  std::error_code RenamePath(const fs::path& from, const fs::path& to, bool replace) override {
    ++renames;
    // Fails before calling the base, so nothing is moved.
    if (failRenames.count(from.string())) return std::make_error_code(std::errc::permission_denied);
    return CSpywareRemover::RenamePath(from, to, replace);
  }
  std::error_code RegistryStep(const CScanEntry& entry, bool restore) override {
    if (failRegistry && !restore) return make_error_code(kv::RegistryErrc::kStoreFailed);
    return CSpywareRemover::RegistryStep(entry, restore);
  }
};

// Makes both the program and its folder fail to rename and every registry step fail, then checks
// the retry list and retry.dat.
TEST(SpywareRemoverTest, FailuresGoToTheRetryListWhichRunsOnceAndIsRewrittenWhole) {
  RemoverSystem s;
  PlaceEveryKind(s);
  CScanEntryList found = s.Scan();
  ASSERT_EQ(found.Size(), 4u);
  {
    FailingRemover remover(kv::DataFolder());
    remover.failRenames = {s.spy.string(), (s.home_ / "Evil Co").string()};
    remover.failRegistry = true;
    // True reports that at least one step failed.
    EXPECT_TRUE(remover.Remove(true, found, true, true));
    for (const auto& e : found) {
      SCOPED_TRACE(e.ToLine());
      EXPECT_TRUE(e.status & R::kFileFailed);
      EXPECT_TRUE(e.status & R::kFolderFailed);
      EXPECT_TRUE(e.status & R::kInRetryList);
      // Only the entry with a registry name, the Run value, can have a registry failure.
      EXPECT_EQ(!!(e.status & R::kRegistryFailed), !e.registryName.empty());
    }
    EXPECT_EQ(remover.RetryList().Size(), 4u);
  }
  // The log carries the system's message for the injected error.
  EXPECT_NE(Read(kv::DataFolder() / "removal.log").find("failed with error: Permission denied"), std::string::npos);
  // retry.dat holds one line per entry, so counting newlines counts entries.
  auto lines = [] {
    std::string text = Read(kv::DataFolder() / "retry.dat");
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_EQ(lines(), 4);
  // A shorter list replaces the file whole.
  {
    FailingRemover remover(kv::DataFolder());
    remover.failRegistry = true;
    CScanEntryList one;
    for (const auto& e : found)
      if (!e.registryName.empty()) one.Add(e);
    ASSERT_EQ(one.Size(), 1u);
    // Clears the earlier run's bits so only this run's flags are seen.
    one[0].status = 0;
    // Only the registry fails this time, and the single entry's line replaces the four earlier
    // lines rather than being appended.
    EXPECT_TRUE(remover.Remove(true, one, false, true));
    EXPECT_EQ(lines(), 1);
    EXPECT_TRUE(one[0].status & R::kRegistryFailed);
    EXPECT_FALSE(one[0].status & R::kInRetryList);  // simple mode: no flag
  }
  // At the next start the retry runs once; the Run value goes now.
  ASSERT_TRUE(RunValueExists("SpyAgent"));
  {
    FailingRemover remover(kv::DataFolder());
    // No failures are injected now; the retry applies the stored entries and then deletes
    // retry.dat.
    remover.RetryPending();
    EXPECT_FALSE(Present(kv::DataFolder() / "retry.dat"));
    EXPECT_FALSE(RunValueExists("SpyAgent"));
    // A second RetryPending finds no file, so it renames nothing.
    int renames = remover.renames;
    remover.RetryPending();
    EXPECT_EQ(remover.renames, renames);
  }
}

TEST(SpywareRemoverTest, SimpleModeAgingAndPurge) {
  RemoverSystem s;
  PlaceEveryKind(s);
  // The second argument is in milliseconds; removal times are stored in seconds.
  kv::ManualClock clock(0, 1700000000000);
  // The manual clock is used by the remover until the end of the test.
  kv::ScopedClock useClock(clock);
  CScanEntryList found = s.Scan();
  ASSERT_EQ(found.Size(), 4u);
  CSpywareRemover remover(kv::DataFolder());
  // "Complete" without full rights is the simple mode: nothing is renamed or ended.
  EXPECT_FALSE(remover.Remove(false, found, true, false));
  EXPECT_TRUE(Present(s.spy));
  // Registry values and shortcut files are still removed in this mode; only the program stays.
  EXPECT_FALSE(RunValueExists("SpyAgent"));
  EXPECT_TRUE(Present(s.config_ / "autostart/kv__removed_Spy Start.desktop.kvq"));
  for (const auto& e : found) EXPECT_EQ(e.status & (R::kFileSetAside | R::kFolderQuarantined), 0u);
  CScanEntryList listed;
  remover.ReadRemovedList(false, listed);
  ASSERT_EQ(listed.Size(), 4u);
  for (const auto& e : listed) {
    if (!e.shortcutPath.empty()) {
      // Entries with a shortcut path carry the clock's time in seconds: 1700000000000 ms / 1000 =
      // 1700000000.
      EXPECT_EQ(e.removalTime, 1700000000);
    }
  }
  // A process entry changes nothing and is still listed.
  CScanEntry process;
  process.command = s.spy.string();
  CScanEntryList one;
  one.Add(process);
  // 31 days later the shortcut entries drop out; their quarantined files are named in the log.
  clock.Advance(31ll * 86400 * 1000);
  // Any Remove call prunes the removed list; this one adds the process entry and ages out the
  // three shortcut entries.
  remover.Remove(false, one, false, true);
  CScanEntryList later;
  remover.ReadRemovedList(false, later);
  EXPECT_EQ(later.Size(), 2u);  // the Run value (no removal time) and the process entry
  std::string log = Read(kv::DataFolder() / "removal.log");
  // An aged-out entry's quarantined file is left on disk and its path is logged.
  EXPECT_NE(log.find("Quarantined file left: " + (s.config_ / "autostart/kv__removed_Spy Start.desktop.kvq").string()),
            std::string::npos)
      << log;
  // Clear History forgets the list and deletes what it kept.
  WriteFile(s.config_ / "autostart/Other.desktop", "[Desktop Entry]\nExec=\"" + s.spy.string() + "\"\n");
  CScanEntryList again = s.Scan();
  remover.Remove(false, again, false, true);
  ASSERT_TRUE(Present(s.config_ / "autostart/kv__removed_Other.desktop.kvq"));
  // Purge deletes the quarantined files of the removed list and the list itself.
  remover.Purge(false);
  EXPECT_FALSE(remover.HasRemovedList(false));
  EXPECT_FALSE(Present(s.config_ / "autostart/kv__removed_Other.desktop.kvq"));
}

}  // namespace

namespace {

// A link made as another user would make it: root's own links are trusted, so a test
// running as root hands it to nobody.
void PlantForeignLink(const fs::path& target, const fs::path& link) {
  // The link is created before its owner is changed; when not running as root it already belongs
  // to the test user.
  fs::create_symlink(target, link);
  if (::geteuid() == 0) {
    // lchown changes the link itself, not its target.
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  }
}

}  // namespace

// A link that replaces a folder in the middle of the scanned path must make both the file and the
// folder steps fail, leaving the user's real files alone.
TEST(SpywareRemoverTest, AFolderSwappedForALinkInTheMiddleOfThePathLeadsNowhere) {
  RemoverSystem s;
  // Scanned: ~/Apps/Evil/agent, started by a Run value; then "Apps" becomes a link to
  // a folder of the user's own that holds the same names.
  const fs::path apps = s.home_ / "Apps", secrets = s.home_ / "Secrets";
  WriteFile(secrets / "Evil" / "agent", "the user's own file");
  WriteFile(secrets / "Evil" / "notes.txt", "notes");
  // Snapshots of the user's own files, which must stay byte-identical with the same inode and
  // mtime.
  const FileId agentBefore = Identify(secrets / "Evil" / "agent"), folderBefore = Identify(secrets / "Evil");
  // The link is made after the files exist and before the removal, as if the swap happened between
  // scan and removal.
  PlantForeignLink(secrets, apps);
  CScanEntry e;
  e.type = kv::kEntryApplication;
  e.name = "Spy Agent";
  e.registryName = "EvilAgent";
  e.command = (apps / "Evil" / "agent").string();
  e.folderPattern = "\\evil\\";
  CScanEntryList chosen;
  chosen.Add(e);
  CSpywareRemover remover(kv::DataFolder());
  // True because both file steps failed.
  EXPECT_TRUE(remover.Remove(true, chosen, true, true));
  EXPECT_EQ(Identify(secrets / "Evil" / "agent"), agentBefore);
  EXPECT_EQ(Identify(secrets / "Evil"), folderBefore);
  EXPECT_FALSE(Present(secrets / "Evil" / "agent.kvren"));
  EXPECT_FALSE(Present(secrets / "kv__removed_Evil"));
  EXPECT_TRUE(chosen[0].status & R::kFileFailed);
  EXPECT_TRUE(chosen[0].status & R::kFolderFailed);
  EXPECT_TRUE(R::IsFailed(chosen[0]));
  // The log carries the system's text for a symbolic-link loop error.
  EXPECT_NE(Read(kv::DataFolder() / "removal.log").find("Too many levels of symbolic links"), std::string::npos);

  // The same through a real folder: set aside and quarantined as always.
  fs::remove(apps);
  WriteFile(apps / "Evil" / "agent", "spy");
  CScanEntryList again;
  again.Add(e);
  // A fresh remover, so nothing from the failed run carries over.
  CSpywareRemover fresh(kv::DataFolder());
  // Through a real folder every step succeeds, so Remove returns false.
  EXPECT_FALSE(fresh.Remove(true, again, true, true));
  EXPECT_TRUE(again[0].status & R::kFolderQuarantined);
  EXPECT_TRUE(Present(apps / "kv__removed_Evil" / "agent"));
  EXPECT_FALSE(R::IsFailed(again[0]));
}

TEST(SpywareRemoverTest, TheUsersStandardFoldersAndTheirParentsAreNeverTaken) {
  RemoverSystem s;
  // A state folder outside home, so that it and its parent are protected without being under home.
  kvtest::ScopedEnv state("XDG_STATE_HOME", (s.sys_.path() / "elsewhere" / "state").string());
  // One folder is given relative to $HOME and one as an absolute path, with a comment line between
  // them that must be skipped.
  WriteFile(s.config_ / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n# comment\nXDG_MUSIC_DIR=\"" +
                                         (s.sys_.path() / "Audio").string() + "\"\n");
  const fs::path h = s.home_;
  struct Case {
    fs::path path;
    bool isProtected;
  };
  // Standard folders, the places the remover itself works in, and the parents of any of these are
  // protected, while items below them are not.
  const Case cases[] = {
      {h, true},
      {h / ".config", true},
      {h / ".config" / "autostart", true},
      {h / ".config" / "systemd", true},
      {h / ".local", true},
      {h / ".local" / "share", true},
      {h / ".local" / "bin", true},
      {h / ".cache", true},
      {h / "Documents", true},
      {h / "Incoming", true},
      {s.sys_.path() / "Audio", true},
      {s.sys_.path() / "elsewhere" / "state", true},
      {s.sys_.path() / "elsewhere", true},
      {h / ".config" / "autostart" / "spy.desktop", false},
      {h / ".local" / "share" / "coolwebsearch", false},
      {h / ".config" / "spyware", false},
      {h / "Documents" / "Evil", false},
  };
  for (const auto& c : cases) EXPECT_EQ(R::IsProtectedPath(c.path), c.isProtected) << c.path;

  // A database folder item "\share" takes nothing of ~/.local/share, from the
  // database's side and from the remover's.
  std::string db = "-version-|8||\r\nShareSpy|\\share;coolwebsearch||\r\n";
  // Passed through SwapNibbles in place like the first database.
  kv::SwapNibbles(db.data(), db.size());
  WriteFile(kv::DataFolder() / "db.def", db);
  const fs::path agent = h / ".local/share/coolwebsearch/agent";
  WriteFile(agent, "spy");
  WriteFile(h / ".local/share/keyrings/login.keyring", "secret");
  auto key = RegistryKey::Create(RegistryHive::CurrentUser, kRunKey);
  ASSERT_TRUE(key.ok());
  ASSERT_FALSE(key->SetString("CoolWebSearch", agent.string()));
  CScanEntryList found = s.Scan();
  ASSERT_EQ(found.Size(), 1u);
  // The database side drops the folder pattern by itself.
  EXPECT_EQ(found[0].folderPattern, "");
  // Forces the pattern back so the remover's own refusal is tested as well.
  found[0].folderPattern = "\\share\\";
  CSpywareRemover remover(kv::DataFolder());
  // The return value is not checked; the outcome is judged by the keyring file, the status bits
  // and the log.
  remover.Remove(true, found, true, true);
  EXPECT_EQ(Read(h / ".local/share/keyrings/login.keyring"), "secret");
  EXPECT_FALSE(Present(h / ".local/kv__removed_share"));
  EXPECT_FALSE(RunValueExists("CoolWebSearch"));
  // A refused step sets kRefused but does not count as a failure.
  EXPECT_TRUE(found[0].status & R::kRefused);
  // The Run value went, so the entry is not failed.
  EXPECT_FALSE(R::IsFailed(found[0]));  // its Run value went
  EXPECT_NE(Read(kv::DataFolder() / "removal.log").find("Refused to move directory " + (h / ".local/share").string()),
            std::string::npos);
}

// If the user has made a file or value of the same name since the removal, Undo must keep the
// user's version, leave the quarantined copy alone, report it and keep the entry for later.
TEST(SpywareRemoverTest, UndoKeepsWhatTheUserMadeInThePlaceSinceTheRemoval) {
  RemoverSystem s;
  PlaceEveryKind(s);
  CScanEntryList found = s.Scan();
  ASSERT_EQ(found.Size(), 4u);
  CSpywareRemover remover(kv::DataFolder());
  // The third argument is false here, unlike the full removal test.
  EXPECT_FALSE(remover.Remove(true, found, false, true));
  // Since then the user made an autostart file and a Run value of the same names.
  const fs::path desktop = s.config_ / "autostart/Spy Start.desktop";
  const fs::path quarantined = s.config_ / "autostart/kv__removed_Spy Start.desktop.kvq";
  const std::string mine = "[Desktop Entry]\nName=written by the user after the removal\nExec=/usr/bin/true\n";
  WriteFile(desktop, mine);
  // Snapshot of the quarantined copy, which must not be overwritten or moved by the blocked
  // restore.
  const std::string quarantinedBefore = Read(quarantined);
  auto key = RegistryKey::Create(RegistryHive::CurrentUser, kRunKey);
  ASSERT_TRUE(key.ok());
  ASSERT_FALSE(key->SetString("SpyAgent", "/usr/bin/true --mine"));

  CScanEntryList removed;
  remover.ReadRemovedList(true, removed);
  ASSERT_EQ(removed.Size(), 4u);
  // Restore must skip the two entries whose places are now taken.
  remover.Restore(true, removed, CScanEntryList());
  EXPECT_EQ(Read(desktop), mine);
  EXPECT_EQ(Read(quarantined), quarantinedBefore);
  EXPECT_EQ(*key->GetString("SpyAgent"), "/usr/bin/true --mine");
  // Both are named to the user, and both entries can still be brought back later.
  ASSERT_EQ(remover.RestoreNotes().size(), 2u);
  std::string notes = remover.RestoreNotes()[0] + "\n" + remover.RestoreNotes()[1];
  EXPECT_NE(notes.find(desktop.string()), std::string::npos) << notes;
  EXPECT_NE(notes.find(quarantined.string()), std::string::npos) << notes;
  EXPECT_NE(notes.find("SpyAgent"), std::string::npos) << notes;
  CScanEntryList left;
  remover.ReadRemovedList(true, left);
  // The two blocked entries stay in the removed list.
  EXPECT_EQ(left.Size(), 2u);
  // The other two came back as they were.
  EXPECT_TRUE(Present(s.config_ / "systemd/user/default.target.wants/spy.service"));
  // The crontab line came back uncommented.
  EXPECT_EQ(Read(s.crontab).find("#kv__removed_"), std::string::npos);

  // Once the user's own file is gone, the undo of what is left brings it back.
  fs::remove(desktop);
  // With the place free, the quarantined file is moved back into it.
  remover.Restore(true, left, CScanEntryList());
  EXPECT_TRUE(Present(desktop));
  EXPECT_FALSE(Present(quarantined));
  // RestoreNotes holds the notes of the latest Restore only.
  EXPECT_EQ(remover.RestoreNotes().size(), 1u);  // the value of the user's stays
}

namespace {

// The remover's own move, as every step uses it.
class MovingRemover : public CSpywareRemover {
 public:
  using CSpywareRemover::CSpywareRemover;
  using CSpywareRemover::RenamePath;
};

}  // namespace

// A unit link moved across file systems is recreated through the opened folders, while a plain
// file, a taken destination or a swapped folder gives an error and leaves the source in place.
TEST(SpywareRemoverTest, AUnitLinkMovedToAnotherFileSystemGoesThroughTheOpenedFolders) {
  // A home on a memory file system, the quarantine on the test root's.
  char shm[] = "/dev/shm/kvmoveXXXXXX";
  if (!::mkdtemp(shm)) GTEST_SKIP() << "no /dev/shm";
  const fs::path home = shm;
  kvtest::TempDir data("kvmove");
  struct stat a {}, b {};
  // Skipped unless the two folders are on different devices, since only then does a rename cross
  // file systems.
  if (::stat(home.c_str(), &a) != 0 || ::stat(data.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    // Cleans up the folder made above before skipping.
    fs::remove_all(home);
    GTEST_SKIP() << "/dev/shm is on the test root's file system";
  }
  // The data folder, and with it the quarantine, sits on the test root's file system.
  MovingRemover remover(data.path());
  const fs::path wants = home / "user" / "default.target.wants";
  // The destination folder under the quarantine, named Win_Startup.
  const fs::path away = remover.QuarantineFolder() / "Win_Startup";
  struct Case {
    const char* name;
    bool link;           // the source is a link (else a plain file)
    bool occupied;       // something is at the destination already
    bool swapped;        // "user" became another user's link to a copy of it
    std::errc expected;  // std::errc() for a move
  };
  const Case cases[] = {
      {"link", true, false, false, std::errc()},
      {"destination taken", true, true, false, std::errc::file_exists},
      {"folder swapped for a link", true, false, true, std::errc::too_many_symbolic_link_levels},
      {"plain file", false, false, false, std::errc::cross_device_link},
  };
  // Each case starts from scratch: the folders are rebuilt, and any earlier destination file is
  // removed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all on a link removes only the link, so a swap from the previous case is undone here
    // too.
    fs::remove_all(home / "user");
    fs::remove_all(home / "copy");
    fs::remove(away / "spy.service");
    fs::create_directories(wants);
    if (c.link)
      fs::create_symlink("../spy.service", wants / "spy.service");
    else
      WriteFile(wants / "spy.service", "unit");
    if (c.occupied) WriteFile(away / "spy.service", "the user's own");
    if (c.swapped) {
      // The real folder moves to "copy" and a foreign link takes its name, so the move path now
      // passes through a link.
      fs::rename(home / "user", home / "copy");
      PlantForeignLink(home / "copy", home / "user");
    }
    // Where the file really is, through the link or not, for checking it was left in place.
    const fs::path source = (c.swapped ? home / "copy" : home / "user") / "default.target.wants" / "spy.service";
    // replace is false, so an existing destination gives an error instead of being overwritten.
    const std::error_code ec = remover.RenamePath(wants / "spy.service", away / "spy.service", false);
    if (c.expected == std::errc()) {
      EXPECT_FALSE(ec) << ec.message();
    } else {
      // Compares by generic error condition, so a system-category code for the same errno matches.
      EXPECT_TRUE(ec == c.expected) << ec.message();
    }
    if (c.expected == std::errc()) {
      EXPECT_FALSE(Present(source));
      // The moved link keeps its relative target text.
      EXPECT_EQ(fs::read_symlink(away / "spy.service"), "../spy.service");
    } else {
      // On any error the source must still be present.
      EXPECT_TRUE(Present(source));
      if (c.occupied) {
        EXPECT_EQ(Read(away / "spy.service"), "the user's own");
      } else {
        EXPECT_FALSE(Present(away / "spy.service"));
      }
    }
  }
  // Removes the memory file system folder, which TempDir does not manage.
  fs::remove_all(home);
}
