// Several calls as one transaction: kept only by the outermost commit, one state for a
// reader while another process writes. And root's published machine hive: a hive of an
// earlier version becomes root's working copy with nothing lost, and another user's
// open key follows what root publishes.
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

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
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
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
    auto key = RegistryKey::Open(RegistryHive::LocalMachine, kKey);
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(*key->GetString("Kept"), "from the earlier run");
    EXPECT_EQ(key->SetDword("V", 9), std::errc::permission_denied);
    std::ofstream(Env("KVTEST_READY")) << "";
    ASSERT_TRUE(kvtest::WaitUntil([] { return fs::exists(Env("KVTEST_WRITTEN")); }, seconds(30)));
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

}  // namespace transaction_test
}  // namespace kv
