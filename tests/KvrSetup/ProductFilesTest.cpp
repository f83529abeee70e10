// Copying, registering and starting KvUi: the strategies' shared operations on a temp
// tree, with the stand-in KvUi as a real process.
#include "KvrSetup/ProductFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "KvrSetup/CSetup.h"
#include "common/Brand.h"
#include "common/NextBootOperations.h"
#include "platform/Clock.h"
#include "platform/MessageChannel.h"
#include "platform/Paths.h"
#include "platform/RegistryKey.h"
#include "tests/KvrSetup/SetupTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using kvtest::ReadFileText;

// chmod sets the exact permission bits after the file is written, so the umask at creation cannot
// change the mode that ModeOf later compares.
void Write(const fs::path& file, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
  ::chmod(file.c_str(), mode);
}

// Masks with 07777 to keep the permission bits plus setuid, setgid and sticky, and drop the
// file-type bits; the stat result is not checked, so a missing file reads as mode 0 from the
// zeroed struct.
mode_t ModeOf(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_mode & 07777;
}

// What the progress dialog is told.
struct TextsSeen : SetupProgress {
  // Every text is kept in order; Step and Finish do nothing because only the texts are compared.
  void SetText(const std::string& text) override { texts.push_back(text); }
  void Step() override {}
  void Finish() override {}
  std::vector<std::string> texts;
};

// The list names are in Windows form, and the copy maps each to its local file: KvUi.exe comes
// from KvUi, kvws2core.dll from libkvws2core.so, and help\tools.html becomes help/tools.html.
TEST(SetupCopy, FilesGoIntoTheirFoldersWithTheirModes) {
  kvtest::KvRootScope root;
  ManualClock clock;
  ScopedClock scoped(clock);
  const fs::path source = root.path() / "src", target = root.path() / "target";
  // Each [setup] entry's value is the subfolder in the target, and an empty value means the target
  // root: avdb.dat=Av lands at target/Av/avdb.dat, as checked below.
  Write(source / "kelvarion.ini",
        "[setup]\nKvUi.exe=\nabc=\navdb.dat=Av\nlibx.so=\nkvws2core.dll=\nhelp\\tools.html=help\n");
  Write(source / "KvUi", "new-ui", 0755);
  Write(source / "abc", "new-abc");
  Write(source / "avdb.dat", "signatures", 0640);
  Write(source / "libx.so", "library", 0755);
  Write(source / "libkvws2core.so", "core", 0755);
  Write(source / "help" / "tools.html", "<p>tools</p>");
  // The target already holds an old KvUi, so the copy must overwrite an existing file, not just
  // create one.
  Write(target / "KvUi", "old-ui", 0755);
  const std::vector<std::string> files = {"KvUi.exe", "abc", "avdb.dat", "libx.so", "kvws2core.dll",
                                          "help\\tools.html"};
  SetupSession session;
  CSetup setup(session);
  // A trailing slash here and none in the other tests show that both forms of TargetFolder are
  // accepted.
  setup.TargetFolder = target.string() + "/";
  setup.SourceFolder = source.string();
  setup.FileList = &files;
  TextsSeen progress;
  setup.Progress = &progress;
  ASSERT_TRUE(setup.CopyProductFiles());
  // Six entries, six copies: the count is one per list entry, whatever name each gets in the
  // target.
  EXPECT_EQ(setup.FilesCopied, 6);
  // Each file by the name it gets in the program folder.
  EXPECT_EQ(progress.texts, (std::vector<std::string>{"Copying file KvUi", "Copying file abc", "Copying file Av/avdb.dat",
                                                      "Copying file libx.so", "Copying file libkvws2core.so",
                                                      "Copying file help/tools.html"}));
  EXPECT_EQ(ReadFileText(target / "help" / "tools.html"), "<p>tools</p>");
  EXPECT_EQ(ReadFileText(target / "KvUi"), "new-ui");  // a running program is replaced all the same
  EXPECT_EQ(ModeOf(target / "KvUi"), 0755u);
  EXPECT_EQ(ReadFileText(target / "abc"), "new-abc");
  EXPECT_EQ(ReadFileText(target / "Av" / "avdb.dat"), "signatures");
  EXPECT_EQ(ModeOf(target / "Av" / "avdb.dat"), 0640u);
  EXPECT_EQ(ReadFileText(target / "libx.so"), "library");
  // No temporary file is left behind.
  for (const auto& e : fs::recursive_directory_iterator(target))
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// A file that cannot be replaced (in use where that matters, made immutable, on a
// read-only place) fails the copy with its reason: nothing waits beside it, and nothing
// is left for a next start that nobody would carry out.
TEST(SetupCopy, AFileThatCannotBeReplacedFailsTheCopyWithItsReason) {
  // Each errno is forced only on the KvUi destination, and each must give the same outcome.
  for (int err : {ETXTBSY, EPERM, EROFS}) {
    SCOPED_TRACE(err);
    kvtest::KvRootScope root;
    const fs::path source = root.path() / "src", target = root.path() / "target";
    Write(source / "kelvarion.ini", "[setup]\nabc=\nKvUi.exe=\n");
    Write(source / "KvUi", "new-ui", 0755);
    Write(source / "abc", "new-abc");
    Write(target / "KvUi", "old-ui", 0755);
    const std::vector<std::string> files = {"abc", "KvUi.exe"};
    SetupSession session;
    // CopyFault returns an errno for a destination, or 0 to let the copy through; abc is listed
    // first and copies normally before KvUi fails.
    session.CopyFault = [&](const fs::path& dest) { return dest.filename() == "KvUi" ? err : 0; };
    CSetup setup(session);
    setup.TargetFolder = target.string();
    setup.SourceFolder = source.string();
    setup.FileList = &files;
    EXPECT_FALSE(setup.CopyProductFiles());
    // The reason names the destination path and the text of the errno, e.g. "cannot replace
    // …/target/KvUi: " followed by the strerror text of ETXTBSY.
    EXPECT_EQ(session.FailureReason, "cannot replace " + (target / "KvUi").string() + ": " + std::strerror(err));
    EXPECT_EQ(ReadFileText(target / "KvUi"), "old-ui");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(target)) names.insert(e.path().filename().string());
    // Only the old KvUi and the copied abc remain, so the failed copy left no file beside KvUi.
    EXPECT_EQ(names, (std::set<std::string>{"KvUi", "abc"}));
    // No rename list for the next boot may exist after the failure.
    EXPECT_FALSE(fs::exists(kv::NextBootOperations::RenameListFile()));
  }
}

TEST(SetupCopy, RefusalsFailTheCopy) {
  struct Case {
    const char* name;
    const char* ini;
    std::vector<std::string> files;
    // When true, every destination fails with ENOSPC, so the copy fails for lack of room, not for
    // a bad name.
    bool all_fail;  // the file cannot be written (a full disk)
  };
  const Case cases[] = {
      {"subfolder leaving the target", "[setup]\na.dat=..\\out\n", {"a.dat"}, false},
      {"absolute subfolder", "[setup]\na.dat=/etc\n", {"a.dat"}, false},
      {"name leaving the source", "[setup]\n..\\a.dat=\n", {"..\\a.dat"}, false},
      {"no room for the file", "[setup]\na.dat=\n", {"a.dat"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    const fs::path source = root.path() / "in" / "src", target = root.path() / "in" / "target";
    Write(source / "kelvarion.ini", c.ini);
    Write(source / "a.dat", "x");
    // A decoy one level above the source, which the name "..\a.dat" would reach if it were not
    // refused.
    Write(root.path() / "in" / "a.dat", "outside");
    fs::create_directories(target);
    SetupSession session;
    if (c.all_fail) session.CopyFault = [](const fs::path&) { return ENOSPC; };
    CSetup setup(session);
    setup.TargetFolder = target.string();
    setup.SourceFolder = source.string();
    setup.FileList = &c.files;
    EXPECT_FALSE(setup.CopyProductFiles());
    // In every case the target stays empty, so the refusal happens before anything is written.
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_FALSE(fs::exists(root.path() / "out"));
  }
}

// One listed file is absent from the source, so Run must fail before copying even the files that
// exist.
TEST(SetupCopy, MissingSourceStopsTheRunBeforeAnythingIsCopied) {
  kvtest::KvRootScope root;
  const fs::path source = root.path() / "src", target = root.path() / "target";
  Write(source / "kelvarion.ini", "[setup]\nKvUi.exe=\nmissing.dat=\n");
  kvtest::PlaceFakeKvUi(source, "new");
  kvtest::FakeUiEnvironment env(root.path());
  ManualClock clock;
  ScopedClock scoped(clock);
  SetupSession session;
  CSetup setup(session);
  const std::vector<std::string> files = {"KvUi.exe", "missing.dat"};
  EXPECT_FALSE(setup.Run(target.string(), source.string(), files, nullptr, ""));
  EXPECT_FALSE(fs::exists(target / "KvUi"));
  // No recorded starts means the fake KvUi was never run.
  EXPECT_TRUE(env.Starts().empty());
}

// The expected starts show which KvUi is chosen: the running copy, if one runs elsewhere;
// otherwise the installed one, with /UPGRADE added; otherwise the given path. Exit code 890 leads
// to a second start with /AUTOMATION, and exit code 1 makes the call return false.
TEST(SetupRunUi, OldUiRemovalPicksItsProgramAndReadsItsExitCode) {
  struct Case {
    const char* name;
    bool running_elsewhere;
    bool installed;
    std::string exit_rule;
    bool result;
    std::vector<std::string> starts;  // "<args>@<folder tag>"
  };
  const std::vector<Case> cases = {
      {"running elsewhere", true, true, "", true, {"/UNREGSERVER /UNINSTALL@running"}},
      {"installed", false, true, "", true, {"/UNREGSERVER /UNINSTALL /UPGRADE@installed"}},
      {"neither: the path itself", false, false, "", true, {"/UNREGSERVER /UNINSTALL@given"}},
      {"restart code: again with /AUTOMATION",
       false,
       true,
       "UNINSTALL=890",
       true,
       {"/UNREGSERVER /UNINSTALL /UPGRADE@installed", "/AUTOMATION@installed"}},
      {"refused (wrong password)", false, true, "UNINSTALL=1", false, {"/UNREGSERVER /UNINSTALL /UPGRADE@installed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    std::map<std::string, fs::path> folders = {{"running", root.path() / "running copy"},
                                               {"installed", root.path() / "installed"},
                                               {"given", root.path() / "given"}};
    for (const auto& [tag, folder] : folders) kvtest::PlaceFakeKvUi(folder, tag);
    // exit_rule sets the exit code the fake KvUi gives for its start; an empty rule leaves its
    // default, which every case without a rule counts as success.
    kvtest::FakeUiEnvironment env(root.path(), {{"KVTEST_FAKE_EXIT", c.exit_rule}});
    SetupSession session;
    session.RunningElsewhere = c.running_elsewhere;
    if (c.running_elsewhere) session.RunningFolder = folders["running"].string();
    if (c.installed) session.InstalledFolder = folders["installed"].string();
    EXPECT_EQ(RunOldUiForRemoval(session, (folders["given"] / "KvUi").string()), c.result);
    // The second start is not waited for.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return env.Starts().size() >= c.starts.size(); }, std::chrono::seconds(10)));
    std::vector<std::string> seen;
    for (const auto& s : env.Starts()) {
      seen.push_back(s.args + "@" + s.tag);
      // Each start ran in the folder its tag names, so the chosen program ran from its own folder.
      EXPECT_EQ(s.folder, folders[s.tag].string());
    }
    EXPECT_EQ(seen, c.starts);
  }
  // A program that is not there cannot remove anything.
  kvtest::KvRootScope root;
  SetupSession session;
  session.InstalledFolder = (root.path() / "gone").string();
  // The "gone" folder is never created, so there is no program to run and the call returns false.
  EXPECT_FALSE(RunOldUiForRemoval(session, (root.path() / "gone" / "KvUi").string()));
}

TEST(SetupRunUi, InstallModeWaitsForTheJobWithinItsLimit) {
  kvtest::KvRootScope root;
  const fs::path ui = kvtest::PlaceFakeKvUi(root.path() / "my app", "new");
  // The fake opens the helper window and holds for 300 ms; the call returning after that proves
  // that install mode waited for the job.
  kvtest::FakeUiEnvironment env(root.path(), {{"KVTEST_FAKE_WINDOW", "1"}, {"KVTEST_FAKE_HOLD_MS", "300"}});
  SetupSession session;
  EXPECT_TRUE(RunUiProgram(session, ui.string(), UiMode::kInstall));
  auto starts = env.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args, "/RegServer /INSTALL");
  EXPECT_EQ(starts[0].folder, (root.path() / "my app").string());
  // The job ended before setup went on: its window is gone.
  const char* helper = GetBrand().GetHelperWindowName();
  EXPECT_FALSE(MessageChannel::FindWindow(helper, helper).ok());

  // A job that failed fails the installation.
  ::setenv("KVTEST_FAKE_EXIT", "/INSTALL=1", 1);
  // The exit rule set in this process's environment reaches the fake; "/INSTALL=1" makes the job
  // fail, and so the call returns false.
  EXPECT_FALSE(RunUiProgram(session, ui.string(), UiMode::kInstall));
  ::unsetenv("KVTEST_FAKE_EXIT");

  // A job that does not end holds setup only up to the limit, and did not install.
  ::setenv("KVTEST_FAKE_HOLD_MS", "3000", 1);
  // The job now holds 3000 ms against a 100 ms limit, so the call gives up waiting and reports
  // failure.
  session.UiWaitLimit = std::chrono::milliseconds(100);
  EXPECT_FALSE(RunUiProgram(session, ui.string(), UiMode::kInstall));
  EXPECT_TRUE(MessageChannel::FindWindow(helper, helper).ok());  // still at its job
}

// Root for a desktop user: KvUi's job runs with root's rights (it hands the user's part
// to that user itself), and setup reaches the user's windows only from a child that
// runs as that user, which never makes a file in the user's runtime folder.
TEST(SetupRunUi, DesktopUserWindowsAreReachedAsThatUser) {
  // The test changes file ownership and acts as uid 65534, which requires root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  kvtest::KvRootScope root;
  ::chmod(root.path().c_str(), 0755);
  const fs::path ui = kvtest::PlaceFakeKvUi(root.path() / "app", "v1");
  ::chmod((root.path() / "app").c_str(), 0755);
  kvtest::FakeUiEnvironment env(root.path());
  SetupSession session;
  // uid 65534 is the desktop user on whose behalf setup acts.
  session.DesktopUser = 65534;
  EXPECT_TRUE(RunUiProgram(session, ui.string(), UiMode::kInstall));
  auto starts = env.Starts();
  ASSERT_EQ(starts.size(), 1u);
  // Even with a desktop user set, KvUi ran as uid 0.
  EXPECT_EQ(starts[0].uid, "0");

  // The user's runtime folder ($KV_ROOT/run/user here), as the user has it.
  const fs::path run = root.path() / "run";
  fs::remove_all(run);
  fs::create_directories(run / "user");
  ::chmod(run.c_str(), 0755);
  ::chmod((run / "user").c_str(), 0700);
  // run/user is made as the user has it, owned by 65534 with mode 0700, so only that user can
  // enter it.
  ASSERT_EQ(::chown((run / "user").c_str(), 65534, 65534), 0);
  // WithDesktopChannel runs the lambda in a child process and hands back its string; the answer
  // shows that the child's effective uid and gid were the user's.
  auto answer = WithDesktopChannel(session, [] { return std::to_string(::geteuid()) + ":" + std::to_string(::getegid()); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "65534:65534");
  BroadcastUiShutdown(session);
  // Every entry under the user's runtime folder is still owned by the user after the broadcast, so
  // root created nothing there.
  for (const auto& e : fs::recursive_directory_iterator(run / "user")) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << e.path();
  }
  // A user without a runtime folder runs no user interface: nothing is reached.
  fs::remove_all(run / "user");
  // Without the runtime folder the lambda is not run at all, and the folder is not created.
  EXPECT_FALSE(WithDesktopChannel(session, [] { return std::string("x"); }).has_value());
  EXPECT_FALSE(fs::exists(run / "user"));
}

TEST(SetupRegister, ComServerEntriesAndResults) {
  kvtest::KvRootScope root;
  // Each failure below has its own cause: a missing file, a library without the entry, and a stub
  // whose registration returns a negative result while its unregistration succeeds.
  EXPECT_FALSE(RegisterComServer((root.path() / "none.so").string(), true));
  EXPECT_FALSE(RegisterComServer(std::string(KV_BINARY_DIR) + "/lib/libkvrclnt.so", true));  // no entry
  const std::string stub = std::string(KV_BINARY_DIR) + "/lib/libkvtest_comserver_stub.so";
  EXPECT_FALSE(RegisterComServer(stub, true));  // negative result
  EXPECT_TRUE(RegisterComServer(stub, false));

  const fs::path lib = root.path() / "app" / "libKvrlnBrsrCtrl.so";
  fs::create_directories(lib.parent_path());
  // The library is copied under the temp root, so the registered path below is a path only this
  // test uses.
  fs::copy_file(std::string(KV_BINARY_DIR) + "/lib/libKvrlnBrsrCtrl.so", lib);
  const char* key = "CLSID\\{A24722C0-7B01-4F67-955C-89A27F0B26C0}\\InprocServer32";
  ASSERT_TRUE(RegisterComServer(lib.string(), true));
  auto server = RegistryKey::Open(RegistryHive::ClassesRoot, key);
  ASSERT_TRUE(server.ok());
  auto registered = server->GetString("");
  ASSERT_TRUE(registered.ok());
  // Registering sets the key's default value to the library's full path, and unregistering removes
  // the key.
  EXPECT_EQ(*registered, lib.string());
  ASSERT_TRUE(RegisterComServer(lib.string(), false));
  EXPECT_FALSE(RegistryKey::Open(RegistryHive::ClassesRoot, key).ok());
}

TEST(SetupRegister, OldUiRemovedOnceAcrossTwoFolders) {
  kvtest::KvRootScope root;
  kvtest::PlaceFakeKvUi(root.path() / "one", "one");
  kvtest::PlaceFakeKvUi(root.path() / "two", "two");
  kvtest::FakeUiEnvironment env(root.path());
  ManualClock clock;
  ScopedClock scoped(clock);
  SetupSession session;
  const std::vector<std::string> files = {"KvUi.exe"};
  // The first call removes the old KvUi from "one" and sets OldUiRemoved; the second call, for
  // "two", must not run a removal again.
  EXPECT_TRUE(RegisterProductFiles(session, (root.path() / "one").string(), files, false));
  EXPECT_TRUE(session.OldUiRemoved);
  EXPECT_TRUE(RegisterProductFiles(session, (root.path() / "two").string(), files, false));
  auto starts = env.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args, "/UNREGSERVER /UNINSTALL");
  EXPECT_EQ(starts[0].tag, "one");
  // Registering runs KvUi in install mode, then gives it two seconds.
  const uint64_t before = clock.MonotonicMs();
  EXPECT_TRUE(RegisterProductFiles(session, (root.path() / "two").string(), files, true));
  // The manual clock makes the two-second pause after the install-mode run exactly 2000 ms, with
  // no real waiting.
  EXPECT_EQ(clock.MonotonicMs() - before, 2000u);
  starts = env.Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].args, "/RegServer /INSTALL");
  EXPECT_EQ(starts[1].tag, "two");
}

// A clock whose pauses look at what the receiver got so far.
class PumpingClock : public Clock {
 public:
  explicit PumpingClock(MessageWindow& window) : window_(window) {}
  uint64_t MonotonicMs() override { return now_; }
  int64_t CalendarMs() override { return static_cast<int64_t>(now_); }
  // Pumping the window first delivers the messages sent before this pause; they are recorded with
  // the time, and then the clock advances, so each entry pairs a time with what arrived just
  // before it.
  void Sleep(uint32_t ms) override {
    window_.Pump(std::chrono::milliseconds(1000));
    seen.push_back(std::to_string(now_) + ":" + received);
    received.clear();
    now_ += ms;
  }
  std::string received;
  std::vector<std::string> seen;

 private:
  MessageWindow& window_;
  uint64_t now_ = 0;
};

TEST(SetupBroadcast, ShutdownCodesOneSecondApart) {
  kvtest::KvRootScope root;
  const uint32_t magic = MessageChannel::RegisterMessage("KelvarionUiMagic");
  // The clock needs the window, so the handler ignores messages until the pointer is set.
  PumpingClock* clock_ptr = nullptr;
  // The window takes the helper class and title, and so it receives the broadcast; only the magic
  // message is recorded, by its wparam.
  auto window = MessageWindow::Create("Kelvarion helper class", "Kelvarion helper class", [&](const WindowMessage& m) {
    if (m.message == magic && clock_ptr) clock_ptr->received += std::to_string(m.wparam) + ";";
    return int64_t{0};
  });
  ASSERT_TRUE(window.ok());
  PumpingClock clock(**window);
  clock_ptr = &clock;
  ScopedClock scoped(clock);
  SetupSession session;
  BroadcastUiShutdown(session);
  // Two codes, each followed by a one-second pause: -101 at time 0 and -10 at time 1000, ending at
  // 2000.
  EXPECT_EQ(clock.seen, (std::vector<std::string>{"0:-101;", "1000:-10;"}));
  EXPECT_EQ(clock.MonotonicMs(), 2000u);
}

}  // namespace
}  // namespace kv
