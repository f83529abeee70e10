// The parental-control store between processes: the user interface's writer (common
// code) in one process, this library in another, a save under way or the save mutex
// held by a third.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "common/CCryptUiRegistry.h"
#include "kvrclnt/include/kvrclnt.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/RegistryKey.h"
#include "tests/kvrclnt/KvrclntTestUtil.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

using kvtest::Site;
using std::chrono::seconds;

fs::path InRoot(const char* name) { return fs::path(RootOverride()) / name; }

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Tamper();

// Child roles. "writer": saves the store as the user interface does and leaves its own
// digest in theta.txt. "holder": takes the save mutex and keeps it until "done".
// "saving": a save's transaction with a part of it written, kept until "done" and then
// committed (which leaves the store tampered).
void RunChildRole() {
  const std::string role = kvtest::ChildRole();
  if (role == "writer") {
    PControlData d;
    d.Enabled = 1;
    d.SFEnabled = 1;
    d.AllUsers.PolicyType = 0;
    d.AllUsers.Sites = {Site("kids.org", 1, 0), Site("school.example", 0, 0)};
    kvtest::WriteStore(d);
    PControlStore store(ProductId(), PcsScheme::kCurrent);
    std::ofstream(InRoot("theta.txt")) << *store.ComputeTheta();
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  if (role == "holder") {
    auto mutex = NamedMutex::Create(kPcsSaveMutexName, true);
    if (!mutex.ok()) std::exit(3);
    std::ofstream(InRoot("held")) << "";
    kvtest::WaitUntil([] { return fs::exists(InRoot("done")); }, seconds(60));
    (void)mutex->Release();
    std::exit(0);
  }
  if (role == "saving") {
    auto save = RegistryTransaction::Begin(RegistryHive::LocalMachine, RegistryTransaction::Mode::kWrite);
    if (!save.ok()) std::exit(3);
    Tamper();
    std::ofstream(InRoot("held")) << "";
    kvtest::WaitUntil([] { return fs::exists(InRoot("done")); }, seconds(60));
    if (save->Commit()) std::exit(4);
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  std::exit(2);
}

void RunWriter() {
  int pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter(), {{"KVTEST_ROLE", "writer"}});
  ASSERT_EQ(kvtest::WaitChild(pid, seconds(60)), 0);
}

void Tamper() {
  CCryptUiRegistry key(0);
  ASSERT_TRUE(key.Open(std::string("SOFTWARE\\") + ProductId() + "\\PCS2\\Users\\AllUsers", false));
  key.SetDword("PolicyType", 1);
}

TEST(StoreContract, LibraryReadsWhatTheWriterWrote) {
  if (kvtest::IsChild()) RunChildRole();
  kvtest::KvRootScope root;
  kvtest::CreateProductKey();
  RunWriter();

  SettingsRecord record;
  EXPECT_TRUE(CheckChangedParameters(&record, ProductId()));
  EXPECT_EQ(record.ParentalControlActive, 1);
  EXPECT_TRUE(PControlSettingsOK(false));
  EXPECT_TRUE(PControlSettingsOK(true));
  // The library's reader finds the writer's digest over the same text.
  PControlStore store(ProductId(), PcsScheme::kCurrent);
  EXPECT_EQ(*store.ComputeTheta(), Slurp(root.path() / "theta.txt"));
  EXPECT_EQ(*store.ReadTheta(), Slurp(root.path() / "theta.txt"));

  EXPECT_TRUE(IsParentalControlEnabled());
  EXPECT_EQ(GetPolicyType(), 0);
  EXPECT_EQ(CheckSite("http://www.kids.org/games", 0), 1);
  EXPECT_EQ(CheckSite("http://a.kids.org/", 0), 1);
  EXPECT_EQ(CheckSite("http://kids.org.evil.example/", 0), 0);
  EXPECT_EQ(CheckSite("http://School.Example/", 0), 1);
  EXPECT_EQ(CheckSite("http://a.school.example/", 0), 0);

  Tamper();
  EXPECT_TRUE(PControlSettingsOK(false));  // the kept answer until rechecked
  EXPECT_FALSE(PControlSettingsOK(true));
  EXPECT_FALSE(PControlSettingsOK(false));
}

// The reader takes no lock of anybody's: a save under way is seen only once it is
// committed whole, and the save mutex held elsewhere forgives no mismatch.
TEST(StoreContract, SaveUnderwayIsSeenWholeOrNotAtAll) {
  if (kvtest::IsChild()) RunChildRole();
  kvtest::KvRootScope root;
  kvtest::CreateProductKey();
  RunWriter();
  SettingsRecord record;
  auto run_child = [&](const char* role, const std::function<void()>& seen) {
    fs::remove(root.path() / "held");
    fs::remove(root.path() / "done");
    int pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter(), {{"KVTEST_ROLE", role}});
    ASSERT_TRUE(kvtest::WaitUntil([&] { return fs::exists(root.path() / "held"); }, seconds(30)));
    seen();
    std::ofstream(root.path() / "done") << "";
    EXPECT_EQ(kvtest::WaitChild(pid, seconds(60)), 0);
  };
  run_child("saving", [&] {
    EXPECT_TRUE(PControlSettingsOK(true));
    (void)CheckChangedParameters(&record, ProductId());
    EXPECT_EQ(GetPolicyType(), 0);  // the store before the save
  });
  EXPECT_FALSE(PControlSettingsOK(true));
  (void)CheckChangedParameters(&record, ProductId());
  EXPECT_EQ(GetPolicyType(), 1);
  run_child("holder", [] { EXPECT_FALSE(PControlSettingsOK(true)); });
  EXPECT_FALSE(PControlSettingsOK(true));
}

TEST(StoreContract, InitialStoreToolWritesADisabledIntactStore) {
  kvtest::KvRootScope root;
  auto run = [] {
    ProcessStart start;
    start.program = fs::path(KV_BINARY_DIR) / "bin" / "kvinitstore";
    auto p = Process::Start(start);
    if (!p.ok()) return -1;
    if (p->Wait(std::chrono::seconds(60)) != WaitResult::kExited) return -2;
    return p->ExitCode().value_or(-3);
  };
  // No store: parental control is off, and the check fails closed.
  SettingsRecord record;
  (void)CheckChangedParameters(&record, ProductId());
  EXPECT_FALSE(PControlSettingsOK(true));

  ASSERT_EQ(run(), 0);
  PControlStore store(ProductId(), PcsScheme::kCurrent);
  const auto theta = store.ReadTheta();
  ASSERT_TRUE(theta.has_value());
  (void)CheckChangedParameters(&record, ProductId());
  EXPECT_TRUE(PControlSettingsOK(false));
  EXPECT_TRUE(PControlSettingsOK(true));
  EXPECT_FALSE(IsParentalControlEnabled());
  EXPECT_TRUE(CanBrowse());
  EXPECT_EQ(record.ParentalControlActive, 0);

  // A store that exists is left as it is, even a tampered one.
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(store.ReadTheta(), theta);
  Tamper();
  ASSERT_EQ(run(), 0);
  EXPECT_FALSE(PControlSettingsOK(true));
}

}  // namespace
}  // namespace kv
