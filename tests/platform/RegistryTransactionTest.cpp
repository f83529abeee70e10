// Several calls as one transaction: kept only by the outermost commit, one state for a
// reader while another process writes. And root's published machine hive: a hive of an
// earlier version becomes root's working copy with nothing lost, another user's open
// key follows what root publishes, and a writer stopped between its commit and its
// publication leaves nothing stale after root's next open.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/Paths.h"
#include "platform/RegistryKey.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace transaction_test {

namespace fs = std::filesystem;
using Mode = RegistryTransaction::Mode;
using std::chrono::seconds;

constexpr const char* kKey = "Software\\Batch";

std::optional<uint32_t> DwordAt(const char* name) {
  auto key = RegistryKey::Open(RegistryHive::LocalMachine, kKey);
  if (!key) return std::nullopt;
  auto v = key->GetDword(name);
  return v ? std::optional<uint32_t>(*v) : std::nullopt;
}

std::error_code SetDwordAt(const char* name, uint32_t value) {
  auto key = RegistryKey::Create(RegistryHive::LocalMachine, kKey);
  if (!key) return key.error();
  return key->SetDword(name, value);
}

TEST(RegistryTransaction, WritesAreKeptOnlyByTheOutermostCommit) {
  struct Case {
    const char* name;
    bool inner_commit;
    bool outer_commit;
    std::error_code outer_result;
    bool kept;
  } const cases[] = {
      {"both committed", true, true, {}, true},
      {"outer undone", true, false, {}, false},
      {"inner undone", false, true, std::make_error_code(std::errc::operation_canceled), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    {
      auto outer = RegistryTransaction::Begin(RegistryHive::LocalMachine, Mode::kWrite);
      ASSERT_TRUE(outer.ok()) << outer.error().message();
      ASSERT_FALSE(SetDwordAt("A", 1));
      {
        auto inner = RegistryTransaction::Begin(RegistryHive::LocalMachine, Mode::kWrite);
        ASSERT_TRUE(inner.ok());
        ASSERT_FALSE(SetDwordAt("B", 2));
        if (c.inner_commit) {
          EXPECT_FALSE(inner->Commit());
        }
      }
      // The transaction sees its own writes.
      EXPECT_EQ(DwordAt("A"), std::optional<uint32_t>(1));
      if (c.outer_commit) {
        EXPECT_EQ(outer->Commit(), c.outer_result);
      }
    }
    EXPECT_EQ(DwordAt("A").has_value(), c.kept);
    EXPECT_EQ(DwordAt("B").has_value(), c.kept);
    // Over, whichever way it ended: the next call writes at once.
    ASSERT_FALSE(SetDwordAt("C", 3));
    EXPECT_EQ(DwordAt("C"), std::optional<uint32_t>(3));
  }
}

TEST(RegistryTransaction, AWriteInsideAReadIsRefused) {
  kvtest::KvRootScope root;
  ASSERT_FALSE(SetDwordAt("A", 1));
  auto view = RegistryTransaction::Begin(RegistryHive::LocalMachine, Mode::kRead);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(RegistryTransaction::Begin(RegistryHive::LocalMachine, Mode::kWrite).error(), std::errc::invalid_argument);
  EXPECT_EQ(SetDwordAt("A", 2), std::errc::invalid_argument);
  EXPECT_EQ(DwordAt("A"), std::optional<uint32_t>(1));
  EXPECT_FALSE(view->Commit());
  EXPECT_FALSE(SetDwordAt("A", 2));
}

TEST(RegistryTransaction, AReadSeesOneStateWhileAnotherProcessWrites) {
  if (kvtest::IsChild()) {
    std::exit(SetDwordAt("V", 2) ? 1 : 0);
  }
  kvtest::KvRootScope root;
  ASSERT_FALSE(SetDwordAt("V", 1));
  {
    auto view = RegistryTransaction::Begin(RegistryHive::LocalMachine, Mode::kRead);
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(DwordAt("V"), std::optional<uint32_t>(1));
    const int pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter());
    ASSERT_EQ(kvtest::WaitChild(pid, seconds(30)), 0);
    EXPECT_EQ(DwordAt("V"), std::optional<uint32_t>(1));
  }
  EXPECT_EQ(DwordAt("V"), std::optional<uint32_t>(2));
}

// Root's published machine hive. The child is another user ("nobody") whose open key
// reads what root publishes, each time the newest whole state.
TEST(PublishedHive, AnEarlierHiveBecomesRootsWorkingCopyAndOthersFollowIt) {
  if (kvtest::IsChild()) {
    ASSERT_TRUE(kvtest::BecomeNobody());
    auto key = RegistryKey::Open(RegistryHive::LocalMachine, kKey);
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(*key->GetString("Kept"), "from the earlier run");
    EXPECT_EQ(key->SetDword("V", 9), std::errc::permission_denied);
    std::ofstream(kvtest::EnvText("KVTEST_READY")) << "";
    ASSERT_TRUE(kvtest::WaitUntil([] { return fs::exists(kvtest::EnvText("KVTEST_WRITTEN")); }, seconds(30)));
    auto v = key->GetDword("V");
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(*v, 2u);
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to install the machine-wide places";
  if (!fs::exists(KV_BINARY_DIR "/bin/kvinitstore")) GTEST_SKIP() << "kvinitstore is not built here";
  kvtest::KvRootScope root;
  ::chmod(root.path().c_str(), 0755);
  // A private run's machine hive, with what its log holds not yet in the file.
  ASSERT_FALSE(MachineWideInstalled());
  {
    auto key = RegistryKey::Create(RegistryHive::LocalMachine, kKey);
    ASSERT_TRUE(key.ok());
    ASSERT_FALSE(key->SetString("Kept", "from the earlier run"));
    ASSERT_FALSE(key->SetDword("V", 1));
  }
  const fs::path hive = MachineStateFolder() / "registry.db";
  ASSERT_TRUE(fs::exists(hive.string() + "-wal"));
  const std::string install = "KV_ROOT='" + root.str() + "' '" KV_SOURCE_DIR
                              "/scripts/install-machine' --group 64996 --bin '" KV_BINARY_DIR "/bin' >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0);
  ASSERT_TRUE(MachineWideInstalled());

  // Nothing lost; the log of the older file is gone; root's copy is root's alone.
  EXPECT_EQ(DwordAt("V"), std::optional<uint32_t>(1));
  EXPECT_FALSE(fs::exists(hive.string() + "-wal"));
  struct Mode {
    fs::path file;
    mode_t mode;
  } const modes[] = {{hive, 0644},
                     {MachineStateFolder() / "writer", 0700},
                     {MachineStateFolder() / "writer" / "registry.db", 0600}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.file.string());
    struct stat st {};
    ASSERT_EQ(::lstat(m.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, m.mode);
    EXPECT_EQ(st.st_uid, 0u);
  }

  kvtest::TempDir talk("published-hive");
  ::chmod(talk.path().c_str(), 0777);
  const fs::path ready = talk.path() / "ready", written = talk.path() / "written";
  const int pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter(),
                                    {{"KVTEST_READY", ready.string()}, {"KVTEST_WRITTEN", written.string()}});
  ASSERT_TRUE(kvtest::WaitUntil([&] { return fs::exists(ready); }, seconds(30)));
  ASSERT_FALSE(SetDwordAt("V", 2));
  std::ofstream(written.string()) << "";
  EXPECT_EQ(kvtest::WaitChild(pid, seconds(30)), 0);
}

// A value's bytes as another user ("nobody") reads it, written to KVTEST_OUT ("-" when
// it cannot be read).
TEST(PublishedHiveChild, ReadsAsAnotherUser) {
  if (!kvtest::IsChild()) GTEST_SKIP() << "runs only as a child process";
  ASSERT_TRUE(kvtest::BecomeNobody());
  auto key = RegistryKey::Open(RegistryHive::LocalMachine, kvtest::EnvText("KVTEST_KEY"));
  auto value = key ? key->GetValue(kvtest::EnvText("KVTEST_VALUE")) : Result<RegistryValue>(key.error());
  std::ofstream(kvtest::EnvText("KVTEST_OUT"), std::ios::binary) << (value ? value->data : std::string("-"));
}

// Root's writer stopped by the system at the rename that publishes its committed change
// (strace injects the signal), for one write (kvreg) and for one transaction of several
// writes (kvcatalog's install). Root reads the change; after root's next open, a program
// of root's that only reads, every other user reads it too.
TEST(PublishedHive, AWriterStoppedBeforeItsPublicationIsPublishedByRootsNextOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to install the machine-wide places";
  for (const char* tool : {"kvinitstore", "kvreg", "kvcatalog"}) {
    if (!fs::exists(fs::path(KV_BINARY_DIR) / "bin" / tool)) GTEST_SKIP() << tool << " is not built here";
  }
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace (Debian package strace)";
  kvtest::KvRootScope root;
  ::chmod(root.path().c_str(), 0755);
  const std::string install = "KV_ROOT='" + root.str() + "' '" KV_SOURCE_DIR
                              "/scripts/install-machine' --group 64994 --bin '" KV_BINARY_DIR "/bin' >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0);
  ASSERT_TRUE(MachineWideInstalled());
  const std::string bin = KV_BINARY_DIR "/bin/";
  auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); };
  const std::string catalog = "SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters\\Protocol_Catalog9";
  struct Case {
    const char* name;
    std::string before;  // root's change that is published
    std::string stopped;  // root's change that is stopped at its publication
    std::string key, value;
  } const cases[] = {
      {"one write", bin + "kvreg set HKLM 'SOFTWARE\\Probe' V sz one", bin + "kvreg set HKLM 'SOFTWARE\\Probe' V sz two",
       "SOFTWARE\\Probe", "V"},
      {"a transaction", bin + "kvcatalog install '" KV_BINARY_DIR "/lib/libKvlsp.so' && " + bin + "kvcatalog remove",
       bin + "kvcatalog install '" KV_BINARY_DIR "/lib/libKvlsp.so'", catalog, "PackedCatalogItems"},
  };
  kvtest::TempDir talk("published-hive-stop");
  ::chmod(talk.path().c_str(), 0777);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root_reads = [&] {
      auto key = RegistryKey::Open(RegistryHive::LocalMachine, c.key);
      auto v = key ? key->GetValue(c.value) : Result<RegistryValue>(key.error());
      return v ? v->data : std::string("-");
    };
    auto other_reads = [&] {
      const fs::path out = talk.path() / "out";
      fs::remove(out);
      EXPECT_EQ(kvtest::WaitChild(kvtest::SpawnSelf("PublishedHiveChild.ReadsAsAnotherUser",
                                                    {{"KVTEST_KEY", c.key},
                                                     {"KVTEST_VALUE", c.value},
                                                     {"KVTEST_OUT", out.string()}}),
                                  seconds(30)),
                0);
      return kvtest::ReadFileText(out);
    };
    ASSERT_EQ(run(c.before), 0);
    const std::string old_value = root_reads();
    ASSERT_EQ(other_reads(), old_value);
    // Stopped at the first rename: the publication after the commit.
    const int status = run("strace -f -o /dev/null -e trace=rename,renameat,renameat2 "
                           "-e inject=rename,renameat,renameat2:signal=KILL " + c.stopped);
    EXPECT_NE(status, 0);
    const std::string new_value = root_reads();
    ASSERT_NE(new_value, old_value) << "the change was not committed";
    EXPECT_EQ(other_reads(), old_value);  // not published
    // Root's next open, by a program that writes nothing.
    EXPECT_EQ(run(bin + "kvreg list HKLM SOFTWARE"), 0);
    EXPECT_EQ(other_reads(), new_value);
    EXPECT_EQ(root_reads(), new_value);
  }
}

}  // namespace transaction_test
}  // namespace kv
