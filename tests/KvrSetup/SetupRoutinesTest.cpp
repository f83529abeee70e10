/*
 * Tests the setup's file-system and window helpers: creating a folder path level by level, root
 * and mount-point checks with free space, the default program folder taken from the seeded
 * ProgramFilesDir value, telling another setup's window from our own, and folder comparison and
 * parent lookup. Tests that touch the disk or the registry run inside a TempDir or KvRootScope.
 */
#include "KvrSetup/SetupRoutines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/KvrSetup/SetupTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(SetupRoutines, CreateFolderLevelsInOrder) {
  kvtest::TempDir dir;
  std::vector<std::string> created;
  fs::path target = dir.path() / "a" / "b" / "c";
  // Each level that did not exist yet is reported, outermost first: a, then a/b, then the target
  // itself.
  EXPECT_TRUE(CreateFolderLevels(target.string(), &created));
  EXPECT_EQ(created, (std::vector<std::string>{(dir.path() / "a").string(), (dir.path() / "a" / "b").string(),
                                               target.string()}));
  created.clear();
  // A second call on a path that now exists still succeeds, and it reports no new levels.
  EXPECT_TRUE(CreateFolderLevels(target.string(), &created));
  EXPECT_TRUE(created.empty());
  // Below a file nothing can be made.
  std::ofstream(dir.path() / "f") << "x";
  EXPECT_FALSE(CreateFolderLevels((dir.path() / "f" / "g").string()));
  EXPECT_FALSE(CreateFolderLevels(""));
  EXPECT_TRUE(FolderExists(target.string()));
  EXPECT_TRUE(DeleteFileOrFolder((dir.path() / "a").string()));
  EXPECT_FALSE(FolderExists(target.string()));
  // Deleting a folder that is already gone still returns true.
  EXPECT_TRUE(DeleteFileOrFolder((dir.path() / "a").string()));
}

TEST(SetupRoutines, RootsAndMountPoints) {
  kvtest::TempDir dir;
  EXPECT_TRUE(IsRootFolder("/"));
  // /proc passes as a root folder, which matches MountPointOf naming it as the mount point of
  // /proc/self below.
  EXPECT_TRUE(IsRootFolder("/proc"));
  EXPECT_FALSE(IsRootFolder(dir.str()));
  EXPECT_FALSE(IsRootFolder((dir.path() / "not-yet").string()));
  EXPECT_EQ(MountPointOf("/proc/self"), "/proc");
  // The last two levels of this path do not exist, yet the test expects a free-space figure for
  // it.
  auto free = FreeSpaceKb((dir.path() / "not-yet" / "deeper").string());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
}

TEST(SetupRoutines, DefaultProgramFolder) {
  kvtest::KvRootScope root;
  // With nothing seeded the built-in folder is returned; once ProgramFilesDir is seeded, its value
  // is returned instead.
  EXPECT_EQ(DefaultProgramFolder(), kBuiltInProgramFolder);
  kvtest::SeedProgramFilesDir("/opt");
  EXPECT_EQ(DefaultProgramFolder(), "/opt");
}

TEST(SetupRoutines, IsOtherSetupWindow) {
  // The cases show the class name compared without case and the title compared exactly. A window
  // with our own first field, or one that no longer exists, never counts.
  const WindowNames own{"1-a", "KvrSetupMainDialog", "Setup"};
  struct Case {
    const char* name;
    WindowNames other;
    bool exists;
    bool want;
  };
  const Case cases[] = {
      {"another setup", {"2-b", "KvrSetupMainDialog", "Setup"}, true, true},
      {"class compared without case", {"2-b", "kvrsetupmaindialog", "Setup"}, true, true},
      {"title compared exactly", {"2-b", "KvrSetupMainDialog", "setup"}, true, false},
      {"our own window", {"1-a", "KvrSetupMainDialog", "Setup"}, true, false},
      {"gone", {"2-b", "KvrSetupMainDialog", "Setup"}, false, false},
      {"other class", {"2-b", "Kelvarion helper class", "Setup"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsOtherSetupWindow(own, c.other, c.exists), c.want);
  }
}

TEST(SetupRoutines, SameFolderAndParent) {
  // Comparison ignores letter case and a trailing slash.
  EXPECT_TRUE(SameFolder("/opt/Kv", "/OPT/kv/"));
  EXPECT_FALSE(SameFolder("/opt/kv", "/opt/kv2"));
  EXPECT_EQ(ParentFolderOf("/opt/kv/KvUi"), "/opt/kv");
  EXPECT_EQ(ParentFolderOf("/KvUi"), "/");
  // A bare name with no slash has no parent, so the result is an empty string.
  EXPECT_EQ(ParentFolderOf("KvUi"), "");
}

}  // namespace
}  // namespace kv
