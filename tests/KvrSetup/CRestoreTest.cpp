// The upgrade's backup on a temp tree: files moved aside into "<folder>Old", put back
// after a failure, the backup deleted after success.
#include "KvrSetup/CRestore.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "KvrSetup/ProductFiles.h"
#include "platform/Clock.h"
#include "tests/KvrSetup/SetupTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using kvtest::ReadFileText;

struct Tree {
  fs::path app, old;
  std::string ui_bytes;
};

// An installed copy: KvUi (the stand-in), a file of the user's, a logs folder; and a
// stale backup of an earlier run.
Tree MakeTree(const fs::path& root) {
  Tree t{root / "apps" / "accel", root / "apps" / "accelOld", ""};
  t.ui_bytes = ReadFileText(kvtest::PlaceFakeKvUi(t.app, "v1"));
  std::ofstream(t.app / "user.dat") << "mine";
  fs::create_directories(t.app / "logs");
  std::ofstream(t.app / "logs" / "log.txt") << "log";
  fs::create_directories(t.old);
  std::ofstream(t.old / "KvUi") << "stale";
  std::ofstream(t.old / "keep.txt") << "not ours";
  return t;
}

const std::vector<std::string> kFiles = {"KvUi.exe", "KvClient.exe"};

TEST(SetupRestore, BackupMovesTheFilesAsideAndRollbackBringsThemBack) {
  kvtest::KvRootScope root;
  Tree t = MakeTree(root.path());
  kvtest::FakeUiEnvironment env(root.path());
  ManualClock clock;
  ScopedClock scoped(clock);
  SetupSession session;
  CRestoreUp restore(session);
  restore.FileList = &kFiles;
  ASSERT_TRUE(restore.Backup(t.app.string() + "/"));
  EXPECT_EQ(restore.OldFolder, t.app.string());
  EXPECT_EQ(restore.BackupFolder, t.old.string());
  EXPECT_TRUE(restore.BackedUp);
  // The stale backup lost its listed files before the new ones came; the backup folder
  // existed, so the files moved one by one and the folder itself stayed.
  EXPECT_EQ(ReadFileText(t.old / "KvUi"), t.ui_bytes);
  EXPECT_EQ(ReadFileText(t.old / "user.dat"), "mine");
  EXPECT_EQ(ReadFileText(t.old / "keep.txt"), "not ours");
  EXPECT_FALSE(fs::exists(t.app / "KvUi"));
  EXPECT_EQ(ReadFileText(t.app / "logs" / "log.txt"), "log");
  auto starts = env.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args, "/UNREGSERVER /UNINSTALL");

  // A half-done new install, then the rollback.
  kvtest::PlaceFakeKvUi(t.app, "v2");
  std::ofstream(t.app / "KvClient") << "new";
  ASSERT_TRUE(restore.Rollback());
  EXPECT_EQ(ReadFileText(t.app / "KvUi"), t.ui_bytes);
  EXPECT_EQ(ReadFileText(t.app / "user.dat"), "mine");
  EXPECT_FALSE(fs::exists(t.app / "KvClient"));
  EXPECT_FALSE(fs::exists(t.old / "KvUi"));
  // What the backup folder held before is not the program's: it stays where it was.
  EXPECT_FALSE(fs::exists(t.app / "keep.txt"));
  EXPECT_EQ(ReadFileText(t.old / "keep.txt"), "not ours");
  starts = env.Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].args, "/RegServer /INSTALL");
  EXPECT_EQ(starts[1].folder, t.app.string());
  EXPECT_EQ(starts[1].tag, "v1");
}

TEST(SetupRestore, FailedUnregistrationMovesNothing) {
  kvtest::KvRootScope root;
  Tree t = MakeTree(root.path());
  fs::remove_all(t.old);
  kvtest::FakeUiEnvironment env(root.path(), {{"KVTEST_FAKE_EXIT", "UNINSTALL=1"}});
  SetupSession session;
  CRestoreUp restore(session);
  restore.FileList = &kFiles;
  EXPECT_FALSE(restore.Backup(t.app.string()));
  EXPECT_FALSE(restore.BackedUp);
  EXPECT_EQ(ReadFileText(t.app / "KvUi"), t.ui_bytes);
  EXPECT_FALSE(fs::exists(t.old));
  EXPECT_FALSE(session.OldUiRemoved);
}

// A file of the installed copy that cannot move aside (made immutable, on a read-only
// place) could not be replaced either: the backup fails with its reason, what had moved
// goes back, and the rollback registers the old copy again where it is (it had removed
// itself). The same when its removal failed.
TEST(SetupRestore, AFileThatCannotMoveFailsTheBackupAndTheOldCopyComesBack) {
  struct Case {
    const char* name;
    const char* fake_exit;
    const char* reason_starts;
  };
  const Case cases[] = {
      {"a file that cannot move", "", "cannot move "},
      {"a removal that failed", "UNINSTALL=1", "the installed copy in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    Tree t = MakeTree(root.path());
    fs::remove_all(t.old);
    kvtest::FakeUiEnvironment env(root.path(), {{"KVTEST_FAKE_EXIT", c.fake_exit}});
    ManualClock clock;
    ScopedClock scoped(clock);
    SetupSession session;
    session.MoveFault = [&](const fs::path& from) { return from.filename() == "user.dat" ? EPERM : 0; };
    CRestoreUp restore(session);
    restore.FileList = &kFiles;
    EXPECT_FALSE(restore.Backup(t.app.string()));
    EXPECT_EQ(session.FailureReason.rfind(c.reason_starts, 0), 0u) << session.FailureReason;
    EXPECT_FALSE(restore.BackedUp);
    EXPECT_EQ(ReadFileText(t.app / "KvUi"), t.ui_bytes);
    EXPECT_EQ(ReadFileText(t.app / "user.dat"), "mine");
    EXPECT_FALSE(fs::exists(t.old));
    EXPECT_TRUE(restore.Rollback());
    auto starts = env.Starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].args, "/UNREGSERVER /UNINSTALL");
    EXPECT_EQ(starts[1].args, "/RegServer /INSTALL");
    EXPECT_EQ(starts[1].folder, t.app.string());
  }
}

TEST(SetupRestore, CommitBringsBackWhatTheNewInstallLacksAndKeepsWhatIsNotOurs) {
  kvtest::KvRootScope root;
  Tree t = MakeTree(root.path());
  kvtest::FakeUiEnvironment env(root.path());
  SetupSession session;
  CRestoreUp restore(session);
  restore.FileList = &kFiles;
  ASSERT_TRUE(restore.Backup(t.app.string()));
  kvtest::PlaceFakeKvUi(t.app, "v2");
  fs::create_directories(t.old / "photos");
  std::ofstream(t.old / "photos" / "a.jpg") << "jpg";
  restore.Commit();
  EXPECT_EQ(ReadFileText(t.app / "user.dat"), "mine");
  EXPECT_EQ(kvtest::ReadFakeStarts(env.record()).size(), 1u);
  EXPECT_NE(ReadFileText(t.app / "KvUi"), t.ui_bytes);  // the new one stays
  // Only what the backup moved was the program's: a user's files in the folder stay
  // there, and so does the folder.
  EXPECT_FALSE(fs::exists(t.app / "keep.txt"));
  EXPECT_FALSE(fs::exists(t.app / "photos"));
  EXPECT_EQ(ReadFileText(t.old / "keep.txt"), "not ours");
  EXPECT_EQ(ReadFileText(t.old / "photos" / "a.jpg"), "jpg");
  EXPECT_FALSE(fs::exists(t.old / "KvUi"));
  EXPECT_FALSE(fs::exists(t.old / "user.dat"));
  EXPECT_FALSE(restore.BackedUp);
  EXPECT_TRUE(restore.Names.empty());

  // Without anything of the user's, the backup folder goes.
  kvtest::KvRootScope clean;
  Tree u = MakeTree(clean.path());
  fs::remove_all(u.old);
  CRestoreUp second(session);
  second.FileList = &kFiles;
  session.OldUiRemoved = false;
  ASSERT_TRUE(second.Backup(u.app.string()));
  kvtest::PlaceFakeKvUi(u.app, "v2");
  second.Commit();
  EXPECT_FALSE(fs::exists(u.old));
  EXPECT_EQ(ReadFileText(u.app / "user.dat"), "mine");
}

// The files the copy replaces in subfolders (the help pages) go aside with the rest:
// a failed upgrade gives each back; a successful one keeps the new ones. What the copy
// does not list stays where it is.
TEST(SetupRestore, FilesInSubfoldersGoAsideAndComeBack) {
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "the upgrade fails" : "the upgrade works");
    kvtest::KvRootScope root;
    Tree t = MakeTree(root.path());
    fs::create_directories(t.app / "help");
    std::ofstream(t.app / "help" / "tools.html") << "old help";
    std::ofstream(t.app / "help" / "mine.html") << "the user's";
    kvtest::FakeUiEnvironment env(root.path());
    SetupSession session;
    CRestoreUp restore(session);
    restore.FileList = &kFiles;
    restore.ListedPaths = {"KvUi", "KvClient", "help/tools.html", "help/new.html"};
    ASSERT_TRUE(restore.Backup(t.app.string()));
    EXPECT_EQ(ReadFileText(t.old / "help" / "tools.html"), "old help");
    EXPECT_FALSE(fs::exists(t.app / "help" / "tools.html"));
    EXPECT_EQ(ReadFileText(t.app / "help" / "mine.html"), "the user's");
    // The new copy, or part of it.
    kvtest::PlaceFakeKvUi(t.app, "v2");
    std::ofstream(t.app / "help" / "tools.html") << "new help";
    std::ofstream(t.app / "help" / "new.html") << "new page";
    if (fails) {
      ASSERT_TRUE(restore.Rollback());
      EXPECT_TRUE(restore.NotRestored.empty());
      EXPECT_EQ(ReadFileText(t.app / "help" / "tools.html"), "old help");
      EXPECT_FALSE(fs::exists(t.app / "help" / "new.html"));
      EXPECT_EQ(ReadFileText(t.app / "KvUi"), t.ui_bytes);
    } else {
      restore.Commit();
      EXPECT_EQ(ReadFileText(t.app / "help" / "tools.html"), "new help");
      EXPECT_EQ(ReadFileText(t.app / "help" / "new.html"), "new page");
    }
    EXPECT_EQ(ReadFileText(t.app / "help" / "mine.html"), "the user's");
    EXPECT_EQ(ReadFileText(t.app / "user.dat"), "mine");
    // The backup keeps only what was there before it.
    EXPECT_FALSE(fs::exists(t.old / "help"));
    EXPECT_EQ(ReadFileText(t.old / "keep.txt"), "not ours");
  }
}

// A file of the old copy that cannot go back is named with the reason and stays in the
// backup, which stays too; every other file comes back.
TEST(SetupRestore, AFileThatCannotGoBackIsNamedAndKept) {
  kvtest::KvRootScope root;
  Tree t = MakeTree(root.path());
  fs::remove_all(t.old);
  fs::create_directories(t.app / "help");
  std::ofstream(t.app / "help" / "tools.html") << "old help";
  kvtest::FakeUiEnvironment env(root.path());
  SetupSession session;
  session.MoveFault = [&](const fs::path& from) { return from == t.old / "help" / "tools.html" ? EIO : 0; };
  CRestoreUp restore(session);
  restore.FileList = &kFiles;
  restore.ListedPaths = {"KvUi", "help/tools.html"};
  ASSERT_TRUE(restore.Backup(t.app.string()));
  kvtest::PlaceFakeKvUi(t.app, "v2");
  ASSERT_TRUE(restore.Rollback());
  EXPECT_EQ(restore.NotRestored, std::vector<std::string>{"help/tools.html: Input/output error"});
  EXPECT_EQ(ReadFileText(t.old / "help" / "tools.html"), "old help");
  EXPECT_FALSE(fs::exists(t.app / "help" / "tools.html"));
  EXPECT_EQ(ReadFileText(t.app / "KvUi"), t.ui_bytes);
  EXPECT_EQ(ReadFileText(t.app / "user.dat"), "mine");
  EXPECT_FALSE(fs::exists(t.old / "KvUi"));
}

TEST(SetupRestore, PlainRestoreUnregistersInPlace) {
  kvtest::KvRootScope root;
  Tree t = MakeTree(root.path());
  kvtest::FakeUiEnvironment env(root.path(), {{"KVTEST_FAKE_EXIT", "UNINSTALL=1"}});
  ManualClock clock;
  ScopedClock scoped(clock);
  SetupSession session;
  CRestore restore(session);
  EXPECT_TRUE(restore.Backup(t.app.string()));  // whatever the unregistration gave
  EXPECT_EQ(restore.BackupFolder, t.app.string());
  EXPECT_TRUE(fs::exists(t.app / "KvUi"));
  ASSERT_TRUE(restore.Rollback());
  auto starts = env.Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].args, "/UNREGSERVER /UNINSTALL");
  EXPECT_EQ(starts[1].args, "/RegServer /INSTALL");
}

}  // namespace
}  // namespace kv
