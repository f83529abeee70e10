// Where the product's programs and libraries are: the build tree (bin and lib side by
// side) and the flat folder setup installs, found from either kind of folder, and from
// the platform library this process has loaded.
#include "common/ProductLayout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

TEST(ProductLayoutTest, BuildTreeAndFlatFolder) {
  kvtest::TempDir dir("layout");
  const fs::path tree = dir.path() / "build", flat = dir.path() / "installed", lone = dir.path() / "bin";
  for (const fs::path& f : {tree / "bin", tree / "lib", flat, lone}) fs::create_directories(f);
  std::ofstream(tree / "lib" / "libKvlsp.so");
  std::ofstream(flat / "LIBKVLSP.SO");
  struct Case {
    const char* name;
    kv::ProductLayout layout;
    fs::path programs, libraries;
  } const cases[] = {
      {"build tree from bin", kv::ProductLayoutOfProgramFolder(tree / "bin"), tree / "bin", tree / "lib"},
      {"build tree from lib", kv::ProductLayoutOfLibraryFolder(tree / "lib"), tree / "bin", tree / "lib"},
      {"flat from programs", kv::ProductLayoutOfProgramFolder(flat), flat, flat},
      {"flat from libraries", kv::ProductLayoutOfLibraryFolder(flat), flat, flat},
      {"a bin folder without lib beside it is flat", kv::ProductLayoutOfProgramFolder(lone), lone, lone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.layout.programs, c.programs);
    EXPECT_EQ(c.layout.libraries, c.libraries);
    EXPECT_EQ(c.layout.File("KvClient.exe"), c.programs / "KvClient");
    EXPECT_EQ(c.layout.File("help\\index.html"), c.programs / "help" / "index.html");
    EXPECT_EQ(c.layout.HelpFolder(), c.programs / "help");
  }
  EXPECT_EQ(kv::ProductLayoutOfProgramFolder(tree / "bin").File("Kvlsp.dll"), tree / "lib" / "libKvlsp.so");
  // An existing file of another case wins.
  EXPECT_EQ(kv::ProductLayoutOfProgramFolder(flat).File("Kvlsp.dll"), flat / "LIBKVLSP.SO");
  EXPECT_EQ(kv::ProductLayoutOfProgramFolder(flat).File("kvws2.dll"), flat / "libkvws2.so");
}

// This test program links the build's platform library: the layout is the build tree's.
TEST(ProductLayoutTest, TheRunningProductIsTheBuildTree) {
  const kv::ProductLayout layout = kv::RunningProductLayout();
  EXPECT_EQ(layout.libraries, fs::canonical(KV_BINARY_DIR "/lib"));
  EXPECT_EQ(layout.programs, fs::canonical(KV_BINARY_DIR "/bin"));
  EXPECT_TRUE(fs::exists(layout.File("kvplatform.dll")));
}

}  // namespace
