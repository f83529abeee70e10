// "w.ini" left by an installation: its operations wait for a real boot, through either
// Windows path, and the user interface does not start until they ran. Only the
// product's own files are touched, whatever the list says.
#include "KvUi/shell/PendingRenames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KvUi/shell/CUiApp.h"
#include "common/NextBootOperations.h"
#include "platform/Paths.h"
#include "tests/KvUi/RecordingPorts.h"
#include "tests/KvUi/TestPrompts.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using kv::NextBootOperations;

using kvtest::ReadFileText;
using kvtest::WriteFileText;

// KV_WINDOWS_VERSION selects the Windows path and KV_BOOT_ID stands for the current boot; only a
// change of boot id makes queued operations due.
TEST(PendingRenames, BothWindowsPathsWaitForTheBoot) {
  struct Case {
    const char* name;
    const char* windows;
    bool dirnul;  // only the 9x list removes folders with their contents
  };
  // In the NT case the operations go to the pending-move list and the wininit file stays empty; in
  // the 9x case the reverse, as checked after the first scheduling.
  const Case cases[] = {{"NT", "xp", false}, {"9x", "98", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    kvtest::ScopedEnv version("KV_WINDOWS_VERSION", c.windows);
    kvtest::ScopedEnv boot("KV_BOOT_ID", "boot-1");
    const fs::path tree = kv::DataFolder() / "tree";
    WriteFileText(tree / "KvClient.new", "new");
    WriteFileText(tree / "KvClient", "old");
    WriteFileText(tree / "same", "same");
    WriteFileText(tree / "in-use.log", "x");
    WriteFileText(tree / "logs" / "cplog.txt", "log");
    // The list holds a rename of KvClient.new over KvClient, a NUL deletion of in-use.log, an
    // entry whose target equals its source, and a [DIRNUL] section naming the logs folder.
    WriteFileText(kv::PendingRenamesFile(), "[rename]\n" + (tree / "KvClient").string() + "=" + (tree / "KvClient.new").string() +
                                        "\nNUL=" + (tree / "in-use.log").string() + "\n" + (tree / "same").string() +
                                        "=" + (tree / "same").string() + "\n[DIRNUL]\n" +
                                        (tree / "logs").string() + "=1\n");

    // Two starts before the boot queue everything once and change nothing.
    ASSERT_TRUE(kv::ScheduleRestartRenames());
    // Snapshots taken after the first scheduling, so the second call can be checked to queue
    // nothing more.
    const auto moves = NextBootOperations::PendingMoves();
    const std::string wininit = ReadFileText(NextBootOperations::WininitPath());
    ASSERT_TRUE(kv::ScheduleRestartRenames());
    EXPECT_EQ(NextBootOperations::PendingMoves(), moves);
    EXPECT_EQ(ReadFileText(NextBootOperations::WininitPath()), wininit);
    EXPECT_EQ(moves.empty(), c.dirnul);
    EXPECT_EQ(wininit.empty(), !c.dirnul);
    // With KV_BOOT_ID unchanged RunDue does nothing: the old KvClient and the list file are still
    // there.
    EXPECT_FALSE(NextBootOperations::RunDue().ran);
    EXPECT_EQ(ReadFileText(tree / "KvClient"), "old");
    EXPECT_TRUE(fs::exists(kv::PendingRenamesFile()));

    // A new boot id marks a boot; RunDue now carries out what was queued.
    kvtest::ScopedEnv booted("KV_BOOT_ID", "boot-2");
    EXPECT_TRUE(NextBootOperations::RunDue().ran);
    EXPECT_EQ(ReadFileText(tree / "KvClient"), "new");
    EXPECT_FALSE(fs::exists(tree / "KvClient.new"));
    EXPECT_FALSE(fs::exists(tree / "in-use.log"));
    EXPECT_EQ(ReadFileText(tree / "same"), "same");  // target = source: the file stays
    // The logs folder is removed only on the 9x path, through its [DIRNUL] section.
    EXPECT_EQ(fs::exists(tree / "logs"), !c.dirnul);
    EXPECT_FALSE(fs::exists(kv::PendingRenamesFile()));
    // The list was consumed at boot, so there is nothing left to schedule and the call returns
    // false.
    EXPECT_FALSE(kv::ScheduleRestartRenames());
  }
}

// Before the boot each start shows prompt 1085, answered "no", and InitInstance fails; once the
// boot id changes, the queued deletion has run and InitInstance succeeds.
TEST(PendingRenames, TheUserInterfaceStartsOnlyAfterTheBoot) {
  kvtest::KvRootScope root;
  kvtest::ScopedEnv boot("KV_BOOT_ID", "boot-1");
  std::vector<std::string> log;
  kvtest::RecordingPorts ports([&log](const std::string& l) { log.push_back(l); });
  kv::ManualTimerService timers;
  const fs::path pending = kv::DataFolder() / "pending.bin";
  WriteFileText(pending, "x");
  WriteFileText(kv::PendingRenamesFile(), "[rename]\nNUL=" + pending.string() + "\n");

  // Each start has its own prompt script, so seeing exactly "1085" in both rounds proves the
  // prompt returns on every start before the boot.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    kvtest::TestPrompts prompts("1085 no\n");
    kv::CUiApp app(ports.Ports(), timers);
    app.SetQuit([](int) {});
    EXPECT_FALSE(app.InitInstance({"/AUTOMATION"}));
    app.ExitInstance();
    EXPECT_EQ(prompts.shown, std::vector<std::string>{"1085"});
    EXPECT_TRUE(fs::exists(pending));
  }
  // Two starts leave two queued moves, not four: repeated starts do not grow the queue.
  EXPECT_EQ(NextBootOperations::PendingMoves().size(), 2u);  // "w.ini" and the file, once each

  kvtest::ScopedEnv booted("KV_BOOT_ID", "boot-2");
  kvtest::TestPrompts prompts("1134 no\n");
  kv::CUiApp app(ports.Ports(), timers);
  app.SetQuit([](int) {});
  EXPECT_TRUE(app.InitInstance({"/AUTOMATION"}));
  app.ExitInstance();
  // The NUL entry ran at the boot, and the list file was removed along with it.
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_FALSE(fs::exists(kv::PendingRenamesFile()));
}

TEST(PendingRenames, TheListLivesApartFromDownloadsAndNamesOnlyProductFiles) {
  kvtest::KvRootScope root;
  kvtest::ScopedEnv boot("KV_BOOT_ID", "boot-1");
  // Not in the data folder, where the service's files are written.
  EXPECT_NE(kv::PendingRenamesFile().parent_path(), kv::DataFolder());
  // A list written into the data folder under the name w.ini is not the list that is read, so
  // scheduling finds nothing and returns false.
  WriteFileText(kv::DataFolder() / "w.ini", "[rename]\nNUL=" + (kv::DataFolder() / "Cfg.cfg").string() + "\n");
  EXPECT_FALSE(kv::ScheduleRestartRenames());
  const fs::path home = root.path() / "home";
  WriteFileText(home / "thesis.txt", "four years of work");
  WriteFileText(kv::DataFolder() / "stale.log", "x");
  // One entry outside the product's files, one inside the data folder.
  WriteFileText(kv::PendingRenamesFile(), "[rename]\nNUL=" + (home / "thesis.txt").string() +
                                              "\nNUL=" + (kv::DataFolder() / "stale.log").string() + "\n");
  // A refused line makes the call return false, yet the accepted entries are still queued, as the
  // next line counts.
  EXPECT_FALSE(kv::CommitPendingRenames(kv::PendingRenamesFile()));  // one line refused
  EXPECT_EQ(NextBootOperations::PendingMoves().size(), 2u);         // the list itself and stale.log
  kvtest::ScopedEnv booted("KV_BOOT_ID", "boot-2");
  EXPECT_TRUE(NextBootOperations::RunDue().ran);
  // The refused entry leaves the file untouched across the boot.
  EXPECT_EQ(ReadFileText(home / "thesis.txt"), "four years of work");
  EXPECT_FALSE(fs::exists(kv::DataFolder() / "stale.log"));
  EXPECT_FALSE(fs::exists(kv::PendingRenamesFile()));
}

}  // namespace
