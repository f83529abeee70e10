/*
 * Checks the path helpers. Every product folder resolves under the root that KvRootScope sets for
 * the test. SafeJoin keeps relative names inside a base folder, and WriteFileAtomically replaces a
 * whole file without leaving a temporary file behind. Another user's runtime folder is only looked
 * up, never created or reowned.
 */
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/TestSupport.h"

namespace kv {
namespace {

TEST(Paths, EverythingLivesBelowKvRoot) {
  kvtest::KvRootScope root;
  EXPECT_EQ(DataFolder(), root.path() / "data");
  EXPECT_EQ(MachineStateFolder(), root.path() / "machine");
  EXPECT_EQ(UserStateFolder(), root.path() / "user");
  EXPECT_EQ(RuntimeFolder(false), root.path() / "run" / "user");
  EXPECT_EQ(RuntimeFolder(true), root.path() / "run" / "global");
  EXPECT_TRUE(std::filesystem::is_directory(root.path() / "data"));
  // Backslashes count as separators, and relative product paths resolve under the data folder.
  EXPECT_EQ(ResolveProductPath("logs\\cplog.txt"), root.path() / "data" / "logs" / "cplog.txt");
  // Absolute paths are returned unchanged.
  EXPECT_EQ(ResolveProductPath("/etc/hosts"), std::filesystem::path("/etc/hosts"));
}

TEST(Paths, SafeJoinNeverLeavesItsFolder) {
  struct Case {
    const char* name;
    bool ok;
    const char* want;
  };
  // Accepted names stay below /base after dropping "." segments; empty, absolute, drive-prefixed
  // and climbing names are refused, even when ".." only escapes after a descent, as in a/../../x.
  const Case cases[] = {
      {"Cfg.cfg", true, "/base/Cfg.cfg"},
      {"Av\\daily.cvd", true, "/base/Av/daily.cvd"},
      {"a/./b", true, "/base/a/b"},
      {"", false, nullptr},
      {"..", false, nullptr},
      {"../etc/passwd", false, nullptr},
      {"a/../../x", false, nullptr},
      {"..\\x", false, nullptr},
      {"/etc/passwd", false, nullptr},
      {"\\etc\\passwd", false, nullptr},
      {"C:\\Windows\\x", false, nullptr},
      {"c:x", false, nullptr},
      {".", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SafeJoin("/base", c.name);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value(), std::filesystem::path(c.want));
    }
  }
  EXPECT_FALSE(SafeJoin("/base", std::string_view("a\0b", 3)).ok());
  EXPECT_TRUE(IsBareFileName("icon.ico"));
  EXPECT_FALSE(IsBareFileName("x/icon.ico"));
  EXPECT_FALSE(IsBareFileName("..\\icon.ico"));
}

TEST(Paths, AtomicWriteReplacesWholeFile) {
  kvtest::TempDir dir;
  auto f = dir.path() / "file.txt";
  // The helpers return an error code that is false on success.
  ASSERT_FALSE(WriteFileAtomically(f, "first version"));
  ASSERT_FALSE(WriteFileAtomically(f, "second"));
  std::ifstream in(f);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(s, "second");
  // No temporary file is left behind.
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++n;
  EXPECT_EQ(n, 1);
  // A missing parent folder makes the write fail instead of creating the folder.
  EXPECT_TRUE(WriteFileAtomically(dir.path() / "no-such-dir" / "x", "y"));
}

TEST(Paths, RuntimeFolderOfAnotherUserIsNeverMadeOrReowned) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a folder for another user";
  kvtest::KvRootScope root;
  const std::filesystem::path folder = root.path() / "run" / "user";
  // The lookup only inspects the folder: when it is missing it reports no_such_file_or_directory
  // and creates nothing.
  auto missing = RuntimeFolderOfUser(65534);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(std::filesystem::exists(folder));

  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  ::chown(folder.c_str(), 65534, 65534);
  // A folder that others can read or enter (0755) is refused with permission_denied, while 0700 is
  // accepted.
  auto loose = RuntimeFolderOfUser(65534);
  ASSERT_FALSE(loose.ok());
  EXPECT_EQ(loose.error(), std::errc::permission_denied);
  ::chmod(folder.c_str(), 0700);
  auto found = RuntimeFolderOfUser(65534);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, folder);

  // While in use, this process's own lookups go there, and the folder stays the user's.
  std::optional<uid_t> previous;
  ASSERT_FALSE(UseRuntimeFolderOfUser(65534, &previous));
  // No other user's folder was in use before, so nothing is returned for restoring.
  EXPECT_FALSE(previous.has_value());
  EXPECT_EQ(RuntimeFolder(false), folder);
  // Passing nullopt ends the override.
  ASSERT_FALSE(UseRuntimeFolderOfUser(std::nullopt));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  // Using the folder left its owner and its 0700 mode unchanged.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Its own folder is refused now: it belongs to somebody else.
  EXPECT_FALSE(CheckedRuntimeFolder(false).ok());
}

}  // namespace
}  // namespace kv
