#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "KvUi/settings/CModel.h"
#include "common/NextBootOperations.h"
#include "common/SetupFolder.h"
#include "KvUi/settings/InstallParts.h"
#include "platform/Process.h"
#include "tests/settings/ModelFakes.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Every path below the folder, relative, links not followed.
std::set<std::string> Tree(const fs::path& folder) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    out.insert(it->path().lexically_relative(folder).string() + (it->is_symlink() ? "@" : it->is_directory() ? "/" : ""));
  return out;
}

// A copied install tree: bin/ and lib/ beside the data folder, with links planted
// where the removal walks, pointing outside.
struct InstallTree {
  explicit InstallTree(const fs::path& root) : base(root / "inst"), bin(base / "bin"), data(base / "data"),
                                               outside(root / "outside") {
    for (const char* f : {"bin/KvClient", "bin/KvUi", "bin/KvUi.chm", "lib/libKvlsp.so", "lib/libkvrclnt.so",
                          "lib/libKvrlnBrsrCtrl.so", "lib/libother.so", "data/Cfg.cfg", "data/logs/cplog.txt",
                          "data/logs/cplog1.txt", "data/logs/extra.txt", "data/logs/sub/deep.txt",
                          "data/Quarantine/a.kvren", "data/updates/cfgex.new", "data/removal.log",
                          "data/restore.log", "data/menuicon/icon", "data/db.def", "data/removed.dat", "data/keep.txt",
                          "data/KvLsp.log"})
      Touch(base / f);
    Touch(outside / "target.txt");
    Touch(outside / "dir" / "inner.txt");
    fs::create_symlink(outside / "target.txt", data / "logs" / "link.txt");
    fs::create_symlink(outside / "dir", data / "Quarantine" / "dirlink");
    fs::create_symlink(outside / "dir", data / "updates" / "sub");
  }

  void ExpectOutsideUntouched() const {
    EXPECT_EQ(Tree(outside), (std::set<std::string>{"target.txt", "dir/", "dir/inner.txt"}));
    EXPECT_EQ(Read(outside / "target.txt"), "x");
  }

  fs::path base, bin, data, outside;
};

// What every mode leaves: what the list does not name, and the folders (the program
// folder goes when it is empty).
const std::set<std::string> kAlwaysLeft = {"data/", "lib/", "lib/libother.so", "data/removed.dat", "data/keep.txt"};

class FileRemovalTest : public ::testing::Test {
 protected:
  FileRemovalTest() : app(log), tree(root.path()), model(&app) {
    EXPECT_TRUE(kv::StoreSetupFolder(tree.bin.string()));
    model.SetInstallParts(kv::kBothParts);
    model.SetProgramFolder(tree.bin);
    model.SetDataFolder(tree.data);
  }

  kvtest::KvRootScope root;
  kvtest::CallLog log;
  kvtest::FakeApp app;
  InstallTree tree;
  kv::CModel model;
};

TEST_F(FileRemovalTest, RemovesTheInstalledTreeAndTheEmptyFolder) {
  model.RemoveInstalledFiles();
  // Nothing is left for the next start: a folder scheduled there could take a later
  // installation with it.
  EXPECT_EQ(Tree(tree.base), kAlwaysLeft);
  tree.ExpectOutsideUntouched();
}

// Each part removes its own: the program files (root's), the data folder (the user's).
TEST_F(FileRemovalTest, EachPartRemovesItsOwnFiles) {
  model.SetInstallParts(kv::kUserPart);
  model.RemoveInstalledFiles();
  EXPECT_TRUE(fs::exists(tree.bin / "KvUi"));
  EXPECT_TRUE(fs::exists(tree.base / "lib" / "libKvlsp.so"));
  EXPECT_FALSE(fs::exists(tree.data / "Cfg.cfg"));
  Touch(tree.data / "Cfg.cfg");
  model.SetInstallParts(kv::kMachinePart);
  model.RemoveInstalledFiles();
  EXPECT_FALSE(fs::exists(tree.bin));
  EXPECT_FALSE(fs::exists(tree.base / "lib" / "libKvlsp.so"));
  EXPECT_TRUE(fs::exists(tree.data / "Cfg.cfg"));
  tree.ExpectOutsideUntouched();
}

// Program files go only from the folder that setup filled: a build tree registered
// where it lies keeps every file of it, and nothing waits for the next start; the data
// folder's files go all the same.
TEST_F(FileRemovalTest, AFolderSetupDidNotFillKeepsItsProgramFiles) {
  const fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* name;
    std::string stored;
  } const cases[] = {{"setup filled another folder", elsewhere.string()}, {"no folder of setup's", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(kv::StoreSetupFolder(c.stored));
    Touch(tree.data / "Cfg.cfg");
    model.SetRemoveHook([](const fs::path&) { return EBUSY; });
    model.SetInstallParts(kv::kMachinePart);
    model.RemoveInstalledFiles();
    model.SetRemoveHook({});
    model.SetInstallParts(kv::kBothParts);
    model.RemoveInstalledFiles();
    for (const char* f : {"bin/KvClient", "bin/KvUi", "bin/KvUi.chm", "lib/libKvlsp.so", "lib/libkvrclnt.so",
                          "lib/libKvrlnBrsrCtrl.so"})
      EXPECT_TRUE(fs::exists(tree.base / f)) << f;
    EXPECT_FALSE(fs::exists(tree.data / "Cfg.cfg"));
    EXPECT_TRUE(model.LeftBehind().empty());
    EXPECT_FALSE(fs::exists(kv::NextBootOperations::RenameListFile()));
  }
  tree.ExpectOutsideUntouched();
}

// Root's job alone queues nothing for the next start (no program of the product runs
// as root to carry it out): what it cannot remove is named for the user instead.
TEST_F(FileRemovalTest, RootsJobReportsWhatItCannotRemove) {
  model.SetInstallParts(kv::kMachinePart);
  model.SetRemoveHook([&](const fs::path& p) { return p == tree.bin / "KvClient" ? EPERM : 0; });
  model.RemoveInstalledFiles();
  EXPECT_TRUE(fs::exists(tree.bin / "KvClient"));
  EXPECT_FALSE(fs::exists(tree.bin / "KvUi"));
  EXPECT_FALSE(fs::exists(kv::NextBootOperations::RenameListFile()));
  EXPECT_EQ(model.LeftBehind(), std::vector<std::string>{(tree.bin / "KvClient").string() + ": " + std::strerror(EPERM)});
}

// The data folder is the user's, also for a proxy started from the build: a log that a
// running program still writes stays, with its folder; the rest goes.
TEST_F(FileRemovalTest, ALogARunningProgramWritesStays) {
  const fs::path log = tree.data / "logs" / "cplog.txt";
  kv::ProcessStart start;
  start.program = "/bin/sh";
  start.args = {"-c", "exec 3>>\"$0\"; touch \"$0.held\"; exec sleep 30", log.string()};
  auto holder = kv::Process::Start(start);
  ASSERT_TRUE(holder.ok());
  fs::path held = log;
  held += ".held";
  ASSERT_TRUE(kvtest::WaitUntil([&] { return fs::exists(held); }, std::chrono::seconds(10)));
  fs::remove(held);
  model.SetInstallParts(kv::kUserPart);
  model.RemoveInstalledFiles();
  (void)holder->Terminate(0, std::chrono::milliseconds(0));
  EXPECT_TRUE(fs::exists(log));
  EXPECT_FALSE(fs::exists(tree.data / "logs" / "cplog1.txt"));
  EXPECT_FALSE(fs::exists(tree.data / "logs" / "extra.txt"));
  EXPECT_FALSE(fs::exists(tree.data / "Cfg.cfg"));
  EXPECT_FALSE(fs::exists(kv::NextBootOperations::RenameListFile()));
  tree.ExpectOutsideUntouched();
}

TEST(FileRemovalInUseTest, FilesInUseGoToTheRenameSection) {
  const std::string before = "[rename]\nNUL=/old/setup/file\n[other]\nx=1\n";
  struct Case {
    const char* name;
    const char* commandLine;
    const char* windows;
    // Texts with {bin} and {data} in place of the folders.
    std::string expected;
    std::set<std::string> left;  // besides kAlwaysLeft
  };
  const std::set<std::string> inUseLeft = {"bin/", "bin/KvClient", "data/logs/", "data/logs/cplog.txt"};
  const Case cases[] = {
      {"normal", "/uninstall /kvui", "xp",
       "[rename]\nNUL=/old/setup/file\nNUL={bin}/KvClient\nNUL={data}/logs/cplog.txt\nNUL={data}/logs\n"
       "[other]\nx=1\n",
       inUseLeft},
      {"Windows 9x: folders in DIRNUL", "", "98",
       "[rename]\nNUL=/old/setup/file\nNUL={bin}/KvClient\nNUL={data}/logs/cplog.txt\n[other]\nx=1\n\n"
       "[DIRNUL]\n{data}/logs=1\n",
       inUseLeft},
      // The program files are setup's in an upgrade: it backs them up before it copies.
      {"upgrade in capitals: nothing scheduled; program files, quarantine and scanner logs stay", " /UPGRADE", "xp",
       before,
       {"bin/", "bin/KvClient", "bin/KvUi", "bin/KvUi.chm", "lib/libKvlsp.so", "lib/libkvrclnt.so",
        "lib/libKvrlnBrsrCtrl.so", "data/logs/", "data/logs/cplog.txt", "data/Quarantine/", "data/Quarantine/a.kvren",
        "data/Quarantine/dirlink@", "data/removal.log", "data/restore.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    setenv("KV_WINDOWS_VERSION", c.windows, 1);
    InstallTree tree(root.path());
    std::ofstream(kv::NextBootOperations::RenameListFile()) << before;
    kvtest::CallLog log;
    kvtest::FakeApp app(log);
    app.commandLine = c.commandLine;
    kv::CModel model(&app);
    ASSERT_TRUE(kv::StoreSetupFolder(tree.bin.string()));
    model.SetInstallParts(kv::kBothParts);
    model.SetProgramFolder(tree.bin);
    model.SetDataFolder(tree.data);
    model.SetRemoveHook([&](const fs::path& p) {
      return p == tree.bin / "KvClient" || p == tree.data / "logs" / "cplog.txt" ? EBUSY : 0;
    });
    model.RemoveInstalledFiles();
    unsetenv("KV_WINDOWS_VERSION");

    std::string expected = c.expected;
    for (auto [tag, path] : {std::pair{"{bin}", tree.bin.string()}, std::pair{"{data}", tree.data.string()}})
      for (size_t at; (at = expected.find(tag)) != std::string::npos;) expected.replace(at, std::strlen(tag), path);
    EXPECT_EQ(Read(kv::NextBootOperations::RenameListFile()), expected);
    auto left = kAlwaysLeft;
    left.insert(c.left.begin(), c.left.end());
    EXPECT_EQ(Tree(tree.base), left);
    tree.ExpectOutsideUntouched();
  }
}

}  // namespace
