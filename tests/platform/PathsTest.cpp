#include "platform/Paths.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(ResolveProductPath("logs\\cplog.txt"), root.path() / "data" / "logs" / "cplog.txt");
  EXPECT_EQ(ResolveProductPath("/etc/hosts"), std::filesystem::path("/etc/hosts"));
}

TEST(Paths, SafeJoinNeverLeavesItsFolder) {
  struct Case {
    const char* name;
    bool ok;
    const char* want;
  };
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
  ASSERT_FALSE(WriteFileAtomically(f, "first version"));
  ASSERT_FALSE(WriteFileAtomically(f, "second"));
  std::ifstream in(f);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(s, "second");
  // No temporary file is left behind.
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++n;
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(WriteFileAtomically(dir.path() / "no-such-dir" / "x", "y"));
}

}  // namespace
}  // namespace kv
