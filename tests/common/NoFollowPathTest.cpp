// Paths reached one folder at a time: another user's link in the middle of a path stops
// it, root's own links are followed, and the operations act on what was reached.
#include "common/NoFollowPath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using kvtest::ReadFileText;
using kvtest::WriteFileText;

// A link as another user would make it (a test run by root hands it to nobody).
void ForeignLink(const fs::path& target, const fs::path& link) {
  fs::create_symlink(target, link);
  if (::geteuid() == 0) { ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0); }
}

TEST(NoFollowPath, ALinkInTheMiddleStopsThePathUnlessRootMadeIt) {
  kvtest::TempDir dir("nofollow");
  const fs::path base = fs::canonical(dir.path());
  WriteFileText(base / "real" / "inner" / "f", "f");
  ForeignLink(base / "real", base / "swapped");
  struct Case {
    const char* name;
    fs::path path;
    std::errc error;  // {} when it opens
    fs::path folder;
  };
  const Case cases[] = {
      {"plain", base / "real" / "inner" / "f", {}, base / "real" / "inner"},
      {"dot-dot inside", base / "real" / "x" / ".." / "inner" / "f", {}, base / "real" / "inner"},
      {"another's link in the middle", base / "swapped" / "inner" / "f", std::errc::too_many_symbolic_link_levels, {}},
      {"the link itself is the last part", base / "swapped", {}, base},
      {"relative", "real/inner/f", std::errc::invalid_argument, {}},
      {"the root", "/", std::errc::invalid_argument, {}},
      {"missing folder", base / "none" / "f", std::errc::no_such_file_or_directory, {}},
      {"a file in the middle", base / "real" / "inner" / "f" / "g", std::errc::not_a_directory, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parent = kv::ParentFolder::Open(c.path);
    if (c.error == std::errc{}) {
      ASSERT_TRUE(parent.ok()) << parent.error().message();
      EXPECT_EQ(parent->folder(), c.folder);
      EXPECT_EQ(parent->leaf(), c.path.filename());
    } else {
      EXPECT_EQ(parent.error(), c.error);
    }
  }
  if (::geteuid() != 0) GTEST_SKIP() << "root's own links need root";
  fs::create_symlink("real", base / "rootlink");
  auto parent = kv::ParentFolder::Open(base / "rootlink" / "inner" / "f");
  ASSERT_TRUE(parent.ok());
  EXPECT_EQ(parent->folder(), base / "real" / "inner");
}

TEST(NoFollowPath, OperationsActOnWhatWasReached) {
  kvtest::TempDir dir("nofollow");
  const fs::path base = fs::canonical(dir.path());
  WriteFileText(base / "a" / "old", "old");
  WriteFileText(base / "a" / "new", "new");
  WriteFileText(base / "outside" / "keep", "keep");
  // Without replace, an existing target stays; with it, it is replaced.
  EXPECT_EQ(kv::RenameNoFollow(base / "a" / "new", base / "a" / "old", false), std::errc::file_exists);
  EXPECT_EQ(ReadFileText(base / "a" / "old"), "old");
  EXPECT_FALSE(kv::RenameNoFollow(base / "a" / "new", base / "a" / "old", true));
  EXPECT_EQ(ReadFileText(base / "a" / "old"), "new");
  // Through another's link: nothing moves.
  ForeignLink(base / "outside", base / "a" / "link");
  EXPECT_EQ(kv::RenameNoFollow(base / "a" / "link" / "keep", base / "a" / "taken", true),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(kv::RemoveNoFollow(base / "a" / "link" / "keep"), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(ReadFileText(base / "outside" / "keep"), "keep");
  // A tree goes with the links in it, never what they point at; an empty folder goes
  // alone, a full one does not.
  fs::create_directories(base / "empty");
  EXPECT_FALSE(kv::RemoveNoFollow(base / "empty"));
  EXPECT_EQ(kv::RemoveNoFollow(base / "a"), std::errc::directory_not_empty);
  WriteFileText(base / "a" / "deep" / "er" / "f", "f");
  EXPECT_FALSE(kv::RemoveTreeNoFollow(base / "a"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(base / "a")));
  EXPECT_EQ(ReadFileText(base / "outside" / "keep"), "keep");
  EXPECT_EQ(kv::RemoveTreeNoFollow(base / "a"), std::errc::no_such_file_or_directory);

  EXPECT_TRUE(kv::IsSameOrBelow("/a/b", "/a"));
  EXPECT_TRUE(kv::IsSameOrBelow("/a/", "/a"));
  EXPECT_TRUE(kv::IsSameOrBelow("/x", "/"));
  EXPECT_FALSE(kv::IsSameOrBelow("/ab", "/a"));
  EXPECT_FALSE(kv::IsSameOrBelow("/a", "/a/b"));
}

}  // namespace
