// File operations queued for the next start of the computer: nothing happens before
// the boot id changes, then each list is carried out once, by its rules, and only on
// the product's own files.
#include "common/NextBootOperations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/Paths.h"
#include "platform/RegistryKey.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using kv::NextBootOperations;

using kvtest::ReadFileText;
using kvtest::WriteFileText;

// Members start in declaration order, so root_ is in place before kv::DataFolder() is evaluated
// for tree_. boot_ makes boot-1 the current boot id, and each test later shadows it with a
// ScopedEnv holding a new id, which stands for a restart.
class NextBootOperationsTest : public ::testing::Test {
 protected:
  kvtest::KvRootScope root_;
  kvtest::ScopedEnv boot_{"KV_BOOT_ID", "boot-1"};
  fs::path tree_ = kv::DataFolder() / "tree";
};

TEST_F(NextBootOperationsTest, MovesAndDeletionsWaitForTheBootAndRunOnce) {
  WriteFileText(tree_ / "new.bin", "new");
  WriteFileText(tree_ / "old.bin", "old");
  WriteFileText(tree_ / "gone.txt", "x");
  WriteFileText(tree_ / "kept.txt", "kept");
  WriteFileText(tree_ / "src.txt", "src");
  fs::create_directories(tree_ / "emptydir");
  // MoveAtBoot returns an error value that is false on success. An empty target, as on the next
  // two lines, asks for deletion, and true lets new.bin replace the existing old.bin.
  ASSERT_FALSE(NextBootOperations::MoveAtBoot((tree_ / "new.bin").string(), (tree_ / "old.bin").string(), true));
  ASSERT_FALSE(NextBootOperations::MoveAtBoot((tree_ / "gone.txt").string(), "", false));
  ASSERT_FALSE(NextBootOperations::MoveAtBoot((tree_ / "emptydir").string(), "", false));
  // Without the replace flag an existing target stays.
  ASSERT_FALSE(NextBootOperations::MoveAtBoot((tree_ / "src.txt").string(), (tree_ / "kept.txt").string(), false));
  // The same pair again is not queued twice.
  ASSERT_FALSE(NextBootOperations::MoveAtBoot((tree_ / "gone.txt").string(), "", false));
  // Four entries: new.bin onto old.bin, gone.txt, emptydir, and src.txt onto kept.txt; the
  // repeated gone.txt pair adds none.
  EXPECT_EQ(NextBootOperations::PendingMoves().size(), 4u);

  // Several starts in the same boot change nothing.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(NextBootOperations::RunDue().ran);
  // Nothing queued has run yet, so old.bin keeps its text and gone.txt is still there.
  EXPECT_EQ(ReadFileText(tree_ / "old.bin"), "old");
  EXPECT_TRUE(fs::exists(tree_ / "gone.txt"));

  // A boot id other than the one the list was queued under makes the list due.
  kvtest::ScopedEnv booted("KV_BOOT_ID", "boot-2");
  const auto report = NextBootOperations::RunDue();
  EXPECT_TRUE(report.ran);
  // Three done, namely the replacing move and the two deletions; the one failure is src.txt onto
  // the existing kept.txt without the replace flag.
  EXPECT_EQ(report.done, 3);
  EXPECT_EQ(report.failed, 1);
  EXPECT_EQ(ReadFileText(tree_ / "old.bin"), "new");
  EXPECT_FALSE(fs::exists(tree_ / "new.bin"));
  EXPECT_FALSE(fs::exists(tree_ / "gone.txt"));
  EXPECT_FALSE(fs::exists(tree_ / "emptydir"));
  EXPECT_EQ(ReadFileText(tree_ / "kept.txt"), "kept");
  // Once run, the list is emptied, and a second RunDue in the same boot reports ran as false.
  EXPECT_TRUE(NextBootOperations::PendingMoves().empty());
  EXPECT_FALSE(NextBootOperations::RunDue().ran);
}

TEST_F(NextBootOperationsTest, WininitRenameNulAndDirnul) {
  WriteFileText(tree_ / "a.new", "A");
  WriteFileText(tree_ / "a.dll", "old A");
  WriteFileText(tree_ / "del.txt", "x");
  WriteFileText(tree_ / "dir" / "sub" / "f", "f");
  // This file is not under tree_, and dir reaches it only through the link made next; removing dir
  // must leave it alone.
  WriteFileText(root_.path() / "outside" / "keep", "keep");
  fs::create_symlink(root_.path() / "outside", tree_ / "dir" / "link");
  const std::string dir = (tree_ / "dir").string();
  // A relative target is refused; the other lines are queued.
  ASSERT_EQ(NextBootOperations::AddWininitLines(
                "rename", {(tree_ / "a.dll").string() + "=" + (tree_ / "a.new").string(),
                           "NUL=" + (tree_ / "del.txt").string(), "relative.txt=" + (tree_ / "a.new").string(),
                           "no equals sign"}),
            std::errc::operation_not_permitted);
  // The model writes "folder=1", setup "name=folder".
  ASSERT_FALSE(NextBootOperations::AddWininitLines("DIRNUL", {dir + "=1"}));
  // A second start before the boot adds nothing.
  ASSERT_FALSE(NextBootOperations::AddWininitLines("rename", {"NUL = " + (tree_ / "del.txt").string()}));
  // WininitPath() is the text file the queued lines are kept in until the boot.
  const std::string wininit = ReadFileText(NextBootOperations::WininitPath());
  // The later call spells the same deletion with spaces around the equals sign; find and rfind of
  // NUL= agree only if it was not written a second time.
  EXPECT_EQ(wininit.find("NUL="), wininit.rfind("NUL=")) << wininit;

  // Still boot-1, so nothing runs and del.txt stays.
  EXPECT_FALSE(NextBootOperations::RunDue().ran);
  EXPECT_TRUE(fs::exists(tree_ / "del.txt"));

  kvtest::ScopedEnv booted("KV_BOOT_ID", "boot-2");
  const auto report = NextBootOperations::RunDue();
  EXPECT_TRUE(report.ran);
  // In a left=right line the right-hand file is moved onto the left-hand name, and NUL on the left
  // deletes the right-hand file.
  EXPECT_EQ(ReadFileText(tree_ / "a.dll"), "A");
  EXPECT_FALSE(fs::exists(tree_ / "del.txt"));
  // DIRNUL with dir=1 removed the whole dir tree, its sub folder and link included.
  EXPECT_FALSE(fs::exists(tree_ / "dir"));
  // The refused relative line was never queued, so no relative.txt appears in the current folder.
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative.txt"));
  // Removing dir took the link away without following it into the outside folder.
  EXPECT_EQ(ReadFileText(root_.path() / "outside" / "keep"), "keep");
  // The wininit file itself is deleted once its lines have run.
  EXPECT_FALSE(fs::exists(NextBootOperations::WininitPath()));
}

// MoveAtBoot in boot-2 first runs the list due from boot-1, so first is gone at once, and only
// then queues second for a later boot.
TEST_F(NextBootOperationsTest, AListOfAnEarlierBootRunsBeforeNewOperationsJoinIt) {
  WriteFileText(tree_ / "first", "1");
  ASSERT_FALSE(NextBootOperations::MoveAtBoot((tree_ / "first").string(), "", false));
  kvtest::ScopedEnv booted("KV_BOOT_ID", "boot-2");
  WriteFileText(tree_ / "second", "2");
  ASSERT_FALSE(NextBootOperations::MoveAtBoot((tree_ / "second").string(), "", false));
  EXPECT_FALSE(fs::exists(tree_ / "first"));
  EXPECT_TRUE(fs::exists(tree_ / "second"));
  // The boot-2 run already happened inside MoveAtBoot, so nothing is due until the id becomes
  // boot-3.
  EXPECT_FALSE(NextBootOperations::RunDue().ran);
  kvtest::ScopedEnv again("KV_BOOT_ID", "boot-3");
  EXPECT_TRUE(NextBootOperations::RunDue().ran);
  EXPECT_FALSE(fs::exists(tree_ / "second"));
}

TEST_F(NextBootOperationsTest, OnlyTheProductsOwnFilesAreActedOn) {
  const fs::path home = root_.path() / "home";
  WriteFileText(home / "thesis.txt", "four years of work");
  WriteFileText(home / ".bashrc", "the user's");
  WriteFileText(tree_ / "payload", "from a server");
  WriteFileText(tree_ / "sub" / "f", "product file");
  // Refused when queued.
  EXPECT_EQ(NextBootOperations::MoveAtBoot((home / "thesis.txt").string(), "", false),
            std::errc::operation_not_permitted);
  // The source is a product file, but the target belongs to the user, and that alone is refused.
  EXPECT_EQ(NextBootOperations::MoveAtBoot((tree_ / "payload").string(), (home / ".bashrc").string(), true),
            std::errc::operation_not_permitted);
  // This path starts with tree_, yet its dot-dots lead to home; it is refused, so the check does
  // not go by the spelled prefix.
  EXPECT_EQ(NextBootOperations::MoveAtBoot((tree_ / ".." / ".." / "home" / ".bashrc").string(), "", false),
            std::errc::operation_not_permitted);
  EXPECT_EQ(NextBootOperations::AddWininitLines("rename", {"NUL=" + (home / "thesis.txt").string(),
                                                           (home / ".bashrc").string() + "=" + (tree_ / "payload").string()}),
            std::errc::operation_not_permitted);
  EXPECT_EQ(NextBootOperations::AddWininitLines("DIRNUL", {home.string() + "=1"}), std::errc::operation_not_permitted);
  // None of the refused calls left anything in the pending list.
  EXPECT_TRUE(NextBootOperations::PendingMoves().empty());
  // A product file queued, then its folder swapped for a link to the home folder.
  ASSERT_FALSE(NextBootOperations::MoveAtBoot((tree_ / "sub" / "f").string(), "", false));
  WriteFileText(home / "f", "the user's f");
  fs::remove_all(tree_ / "sub");
  fs::create_symlink(home, tree_ / "sub");
  // Run as root, the link is handed to uid 65534 so it is not root's own link.
  if (::geteuid() == 0) { ASSERT_EQ(::lchown((tree_ / "sub").c_str(), 65534, 65534), 0); }
  // Lists written by anything else are checked again when they are due.
  auto key = kv::RegistryKey::Create(kv::RegistryHive::LocalMachine, NextBootOperations::kSessionManagerKey);
  ASSERT_TRUE(key.ok());
  // Builds REG_MULTI_SZ data, where each string ends with a NUL and one more NUL ends the list;
  // the strings pair up as source and target.
  auto pairs = [](std::initializer_list<std::string> strings) {
    std::string data;
    for (const auto& s : strings) data.append(s).push_back('\0');
    return data + '\0';
  };
  // Writing the value directly replaces what MoveAtBoot queued with three pairs: sub/f,
  // thesis.txt, and payload onto .bashrc.
  ASSERT_FALSE(key->SetValue(NextBootOperations::kPendingValue, kv::REG_MULTI_SZ,
                             pairs({(tree_ / "sub" / "f").string(), "", (home / "thesis.txt").string(), "",
                                    (tree_ / "payload").string(), "!" + (home / ".bashrc").string()})));
  WriteFileText(NextBootOperations::WininitPath(),
                "[rename]\nNUL=" + (home / "thesis.txt").string() + "\n[DIRNUL]\n" + home.string() + "=1\n");
  EXPECT_FALSE(NextBootOperations::RunDue().ran);
  kvtest::ScopedEnv booted("KV_BOOT_ID", "boot-2");
  const auto report = NextBootOperations::RunDue();
  EXPECT_TRUE(report.ran);
  EXPECT_EQ(report.done, 0);
  // Five refusals: the three registry pairs (sub/f now reached through the foreign link,
  // thesis.txt, .bashrc as a target) and the two wininit lines (thesis.txt and the home folder).
  EXPECT_EQ(report.refused, 5);
  EXPECT_EQ(ReadFileText(home / "thesis.txt"), "four years of work");
  EXPECT_EQ(ReadFileText(home / ".bashrc"), "the user's");
  EXPECT_EQ(ReadFileText(home / "f"), "the user's f");
  EXPECT_EQ(ReadFileText(tree_ / "payload"), "from a server");
}

TEST_F(NextBootOperationsTest, MalformedListsNeverCrash) {
  auto key = kv::RegistryKey::Create(kv::RegistryHive::LocalMachine, NextBootOperations::kSessionManagerKey);
  ASSERT_TRUE(key.ok());
  // No final NUL, an empty list, one string without the list's closing NUL, and a long run of
  // NULs; the loop asks only that PendingMoves returns.
  const std::string cases[] = {std::string("no terminator"), std::string("\0\0", 2), std::string("a\0", 2),
                               std::string(1000, '\0')};
  for (const auto& data : cases) {
    ASSERT_FALSE(key->SetValue(NextBootOperations::kPendingValue, kv::REG_MULTI_SZ, data));
    (void)NextBootOperations::PendingMoves();
  }
  // A value of type REG_SZ under the same name is not read as a list.
  ASSERT_FALSE(key->SetValue(NextBootOperations::kPendingValue, kv::REG_SZ, std::string("x\0", 2)));
  EXPECT_TRUE(NextBootOperations::PendingMoves().empty());
  // Lines with empty names, a NUL line with nothing to delete, and DIRNUL on / itself.
  WriteFileText(NextBootOperations::WininitPath(), "[rename]\n=\nNUL=\n=/x\n[DIRNUL]\n/=1\n=\n");
  EXPECT_FALSE(NextBootOperations::RunDue().ran);
  kvtest::ScopedEnv booted("KV_BOOT_ID", "boot-2");
  EXPECT_TRUE(NextBootOperations::RunDue().ran);
  // The DIRNUL line for / removed nothing.
  EXPECT_TRUE(fs::exists("/usr"));
}

}  // namespace
