// The user interface's parental-control store object: its record operations, the
// conversion of the older layout, the accounts of the machine (through libnss_wrapper
// with a fixture account database), and the store as the client library reads it in
// another process, by the client library and by the provider.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "KvUi/settings/pcontrol/CKvProtector.h"
#include "KvUi/settings/pcontrol/CPControlSettings.h"
#include "Kvlsp/provider/CPControlRule.h"
#include "common/CCryptUiRegistry.h"
#include "kvrclnt/include/kvrclnt.h"
#include "platform/NamedMutex.h"
#include "platform/NamedObjectFile.h"
#include "platform/Process.h"
#include "platform/RegistryKey.h"
#include "tests/kvrclnt/KvrclntTestUtil.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using kvtest::Site;
using std::chrono::seconds;

const std::string kId = kv::ProductId();

kv::PControlUser User(const char* name, int enforce, std::vector<kv::PControlSite> sites = {}) {
  kv::PControlUser u = kv::NewPControlUser(name);
  u.Enforce = enforce;
  u.Sites = std::move(sites);
  u.Dirty = 1;
  return u;
}

// A store in the given layout, every record written.
void WriteStore(kv::PcsScheme scheme, kv::PControlData data) {
  data.Dirty = data.AllUsers.Dirty = 1;
  for (auto& u : data.Users) u.Dirty = 1;
  ASSERT_TRUE(kv::PControlStore(kId, scheme).Save(data));
}

kv::PControlData Sample() {
  kv::PControlData d;
  d.Type = 1;
  d.Enabled = 1;
  d.Password = kv::CPControlSettings::MakePasswordDigest("secret");
  d.AllUsers.Sites = {Site("kids.org", 1, 0)};
  d.Users = {User("zoe", 1, {Site("games.example", 0, 1)}), User("Adam", 0), User("mia", 1)};
  return d;
}

TEST(PControlSettings, RecordOperations) {
  kvtest::KvRootScope root;
  kvtest::CreateProductKey();
  WriteStore(kv::PcsScheme::kCurrent, Sample());
  kv::CPControlSettings pc(kId, "zoe");
  EXPECT_TRUE(pc.HasSaveMutex());
  pc.Load(true);
  auto& d = pc.data();
  // Sorted by name, byte for byte ("Adam" before the lower-case names).
  ASSERT_EQ(d.Users.size(), 3u);
  EXPECT_EQ(d.Users[0].Name, "Adam");
  EXPECT_EQ(d.Users[2].Name, "zoe");
  EXPECT_EQ(d.LoadState & kv::kPcsFullLoadWithoutProfiles, kv::kPcsFullLoadWithoutProfiles);
  ASSERT_NE(d.CurrentRecord(), nullptr);
  EXPECT_EQ(d.CurrentRecord()->Name, "zoe");
  EXPECT_EQ(pc.IsEnabledForCurrentUser(), 1);
  EXPECT_EQ(pc.FindUser("ZOE"), nullptr);
  kv::PControlUser* zoe = pc.FindUser("zoe");
  ASSERT_NE(zoe, nullptr);
  EXPECT_NE(pc.FindSite("games.example", 1, *zoe), nullptr);
  EXPECT_EQ(pc.FindSite("games.example", 0, *zoe), nullptr);
  EXPECT_EQ(pc.CountSites(1, *zoe), 1);
  EXPECT_EQ(pc.CountSites(0, d.AllUsers), 1);

  pc.AssignItemIds();
  EXPECT_EQ(d.AllUsers.Id, 1000);
  EXPECT_EQ(d.AllUsers.Sites[0].Id, 2000);
  EXPECT_EQ(d.Users[0].Id, 1001);
  EXPECT_EQ(d.Users[2].Id, 1003);
  EXPECT_EQ(d.Users[2].Sites[0].Id, 2001);
  EXPECT_EQ(pc.NextUserId(), 1004);
  EXPECT_EQ(pc.NextSiteId(), 2002);

  // Removing a record keeps Current on the right one.
  pc.RemoveUser("Adam");
  ASSERT_NE(d.CurrentRecord(), nullptr);
  EXPECT_EQ(d.CurrentRecord()->Name, "zoe");
  pc.RemoveUser("allusers");
  EXPECT_TRUE(d.AllUsers.Sites.empty());

  // A record that the store does not hold stays clean with onlyExisting.
  d.Users.push_back(kv::NewPControlUser("newcomer"));
  pc.SetAllDirty(true);
  EXPECT_EQ(pc.FindUser("zoe")->Dirty, 1);
  EXPECT_EQ(pc.FindUser("newcomer")->Dirty, 0);
  pc.SetAllDirty(false);
  EXPECT_EQ(pc.FindUser("newcomer")->Dirty, 1);
  EXPECT_TRUE(pc.Save());
  EXPECT_TRUE(pc.IsIntact());
}

TEST(PControlSettings, KeyProtectionIsOptional) {
  kv::CKvProtector present((fs::path(KV_BINARY_DIR) / "lib").string());
  EXPECT_TRUE(present.IsLoaded());
  EXPECT_TRUE(present.Protect("SOFTWARE\\x\\PCS2"));
  EXPECT_TRUE(present.Unprotect("SOFTWARE\\x\\PCS2"));
  EXPECT_TRUE(present.AllowAccessToKernelObject(kv::kPcsSaveMutexName));
  kvtest::TempDir empty;
  kv::CKvProtector absent(empty.str());
  EXPECT_FALSE(absent.IsLoaded());
  EXPECT_FALSE(absent.Protect("SOFTWARE\\x\\PCS2"));
  EXPECT_FALSE(absent.AllowAccessToKernelObject(kv::kPcsSaveMutexName));
}

TEST(PControlSettings, EnabledForTheCurrentUser) {
  struct Case {
    int enabled, type;
    const char* account;
    int want;
  } const cases[] = {{0, 0, "zoe", 0}, {1, 0, "nobody-here", 1}, {1, 1, "zoe", 1}, {1, 1, "Adam", 0}, {1, 1, "stranger", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    kvtest::KvRootScope root;
    kvtest::CreateProductKey();
    kv::PControlData d = Sample();
    d.Enabled = c.enabled;
    d.Type = c.type;
    WriteStore(kv::PcsScheme::kCurrent, d);
    kv::CPControlSettings pc(kId, c.account);
    pc.LoadCurrentUser();
    EXPECT_EQ(pc.IsEnabledForCurrentUser(), c.want);
  }
}

TEST(PControlSettings, MigrationOfTheOlderStore) {
  struct Case {
    const char* name;
    bool old, intact;
    bool wantPresent, wantNew;
  } const cases[] = {
      {"intact older store", true, true, true, true},
      {"older store not intact", true, false, true, false},
      {"no older store", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    kvtest::CreateProductKey();
    const std::string oldRoot = "SOFTWARE\\" + kId + "\\PCS";
    const std::string newRoot = oldRoot + "2";
    if (c.old) {
      WriteStore(kv::PcsScheme::kOld, Sample());
      if (!c.intact) {
        kv::CCryptUiRegistryOld key(0);
        ASSERT_TRUE(key.Open(oldRoot + "\\Users\\zoe", false));
        key.SetDword("Enforce", 0);
      }
    }
    kv::CPControlSettings pc(kId, "zoe");
    EXPECT_EQ(pc.Migrate(true), c.wantPresent);
    EXPECT_EQ(pc.scheme(), kv::PcsScheme::kCurrent);
    EXPECT_FALSE(kv::RegistryKey::Open(kv::RegistryHive::LocalMachine, oldRoot).ok()) << "the older store is gone";
    EXPECT_EQ(kv::RegistryKey::Open(kv::RegistryHive::LocalMachine, newRoot).ok(), c.wantNew);
    if (!c.wantNew) continue;
    // Every record of the older store is in the new one, which is intact.
    kv::CPControlSettings fresh(kId, "zoe");
    EXPECT_TRUE(fresh.IsIntact());
    fresh.Load(true);
    ASSERT_EQ(fresh.data().Users.size(), 3u);
    EXPECT_EQ(fresh.data().Password, kv::CPControlSettings::MakePasswordDigest("secret"));
    const kv::PControlUser* zoe = fresh.FindUser("zoe");
    ASSERT_NE(zoe, nullptr);
    EXPECT_EQ(zoe->Enforce, 1);
    EXPECT_NE(fresh.FindSite("games.example", 1, *zoe), nullptr);
    EXPECT_NE(fresh.FindSite("kids.org", 0, fresh.data().AllUsers), nullptr);
  }
}

// The child: the account list through nss_wrapper, written to a file.
TEST(PControlSettings, ProfileUsersFromTheAccountDatabase) {
  if (kvtest::ChildRole() == "profiles") {
    {
      std::ofstream out(std::getenv("KVTEST_OUT"));
      for (const auto& name : kv::EnumProfileUsers(std::getenv("KVTEST_LOGIN_DEFS"))) out << name << "\n";
    }
    std::exit(0);
  }
  const char* wrapper = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";
  if (!fs::exists(wrapper)) GTEST_SKIP() << "libnss-wrapper is not installed";
  kvtest::TempDir dir;
  const fs::path passwd = dir.path() / "passwd", group = dir.path() / "group", defs = dir.path() / "login.defs";
  std::ofstream(passwd) << "root:x:0:0:root:/root:/bin/bash\n"
                           "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                           "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
                           "MixedCase:x:1001:1001::/home/m:/bin/sh\n"
                           "service:x:1002:1002::/srv:/usr/sbin/nologin\n"
                           "locked:x:1003:1003::/home/l:/bin/false\n"
                           "nobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n"
                           "late:x:5001:5001::/home/late:/bin/zsh\n";
  std::ofstream(group) << "root:x:0:\nusers:x:100:\n";
  std::ofstream(defs) << "# fixture\nUID_MIN\t\t 1000\nUID_MAX   5000\n";
  const fs::path out = dir.path() / "names";
  int pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter(), {{"KVTEST_ROLE", "profiles"},
                                                            {"LD_PRELOAD", wrapper},
                                                            {"NSS_WRAPPER_PASSWD", passwd.string()},
                                                            {"NSS_WRAPPER_GROUP", group.string()},
                                                            {"KVTEST_LOGIN_DEFS", defs.string()},
                                                            {"KVTEST_OUT", out.string()}});
  ASSERT_EQ(kvtest::WaitChild(pid, seconds(30)), 0);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // System accounts, nologin and false shells, and uids past UID_MAX are left out;
  // names keep their case.
  EXPECT_EQ(text, "alice\nMixedCase\n");
}

// The store object saves in one process; the client library and the provider's store
// check read it in another.
TEST(PControlSettings, ClientLibraryAgreesInAnotherProcess) {
  if (kvtest::ChildRole() == "writer") {
    kv::CPControlSettings pc(kId, "zoe");
    pc.LoadCurrentUser();
    auto& d = pc.data();
    d.Enabled = 1;
    d.SFEnabled = 1;
    d.Type = 0;
    d.Password = kv::CPControlSettings::MakePasswordDigest("secret");
    d.AllUsers.PolicyType = 1;
    d.AllUsers.Sites = {Site("blocked.example", 1, 1), Site("one.host.example", 0, 1)};
    pc.SetAllDirty(false);
    std::exit(pc.Save() ? 0 : 1);
  }
  if (kvtest::ChildRole() == "holder") {
    // A save under way: the mutex held and a part of the save written in its
    // transaction; committed when told (which leaves the store changed past its Theta).
    kv::CPControlSettings pc(kId, "zoe");
    auto mutex = kv::NamedMutex::Open(kv::kPcsSaveMutexName);
    if (!mutex.ok() || mutex->Wait(seconds(5)) != kv::ObjectWaitResult::kSignaled) std::exit(3);
    auto save = kv::RegistryTransaction::Begin(kv::RegistryHive::LocalMachine, kv::RegistryTransaction::Mode::kWrite);
    if (!save.ok()) std::exit(5);
    kv::CCryptUiRegistry key(0);
    if (!key.Open("SOFTWARE\\" + kId + "\\PCS2\\Users\\AllUsers", false)) std::exit(4);
    key.SetDword("AllowPics", 0);
    std::ofstream(fs::path(kv::RootOverride()) / "held") << "";
    kvtest::WaitUntil([] { return fs::exists(fs::path(kv::RootOverride()) / "done"); }, seconds(30));
    if (save->Commit()) std::exit(6);
    (void)mutex->Release();
    std::exit(0);
  }
  kvtest::KvRootScope root;
  kvtest::CreateProductKey();
  int pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter(), {{"KVTEST_ROLE", "writer"}});
  ASSERT_EQ(kvtest::WaitChild(pid, seconds(30)), 0);

  SettingsRecord record;
  (void)CheckChangedParameters(&record, kId.c_str());  // reloads the library's policy
  EXPECT_EQ(record.ParentalControlActive, 1);
  EXPECT_TRUE(PControlSettingsOK(true));
  EXPECT_TRUE(IsParentalControlEnabled());
  EXPECT_EQ(GetPolicyType(), 1);
  struct Case {
    const char* address;
    int want;
  } const cases[] = {{"http://www.Blocked.example/page", 1}, {"http://a.b.blocked.example/", 1},
                     {"http://one.host.example/", 1},       {"http://sub.one.host.example/", 0},
                     {"http://free.example/", 0}};
  for (const auto& c : cases) EXPECT_EQ(CheckSite(c.address, 1), c.want) << c.address;
  const auto provider = kvlsp::CPControlRule::ReadSettings({});
  EXPECT_TRUE(provider.storeIntact);
  EXPECT_TRUE(provider.pcOn);

  // A save under way in another process is not seen by the readers, who take no lock
  // of its; once its part is committed, the changed store no longer passes.
  pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter(), {{"KVTEST_ROLE", "holder"}});
  ASSERT_TRUE(kvtest::WaitUntil([&] { return fs::exists(root.path() / "held"); }, seconds(30)));
  EXPECT_TRUE(PControlSettingsOK(true));
  EXPECT_TRUE(kvlsp::CPControlRule::ReadSettings({}).storeIntact);
  std::ofstream(root.path() / "done") << "";
  ASSERT_EQ(kvtest::WaitChild(pid, seconds(30)), 0);
  EXPECT_FALSE(PControlSettingsOK(true));
  EXPECT_FALSE(kvlsp::CPControlRule::ReadSettings({}).storeIntact);
}

// The store object's save mutex is the writer's alone: a reader of another account,
// also a member of the run folder's group, can neither open it nor its file, and so
// never holds up a save; the reader needs none to read the store whole.
TEST(PControlSettings, OtherAccountsCannotOpenTheSaveMutex) {
  if (kvtest::ChildRole() == "reader") {
    auto mutex = kv::NamedMutex::Open(kv::kPcsSaveMutexName);
    if (mutex.ok()) std::exit(3);
    const fs::path file = fs::path(kv::RootOverride()) / "run" / "global" /
                          kv::NamedObjectFile::FileNameFor("KvUI_SavingParentalControlSettings");
    if (::open(file.c_str(), O_RDONLY | O_NONBLOCK) >= 0 || errno != EACCES) std::exit(4);
    std::exit(0);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the reader as nobody with setpriv";
  kvtest::KvRootScope root;
  // The machine-wide run folder as setup makes it, for a product group that nobody is in.
  const fs::path run = root.path() / "run", global = run / "global";
  fs::create_directories(global);
  ::chmod(root.path().c_str(), 0755);
  ::chmod(run.c_str(), 0755);
  ASSERT_EQ(::chown(global.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(global.c_str(), 03770), 0);

  kv::CPControlSettings pc(kId, "zoe");
  ASSERT_TRUE(pc.HasSaveMutex());
  for (bool member : {false, true}) {
    SCOPED_TRACE(member ? "member" : "other");
    kv::ProcessStart start;
    start.program = "setpriv";
    start.args = {"--reuid=65534", "--regid=65534", member ? "--groups=65534" : "--clear-groups",
                  kvtest::SelfPath(), "--gtest_filter=" + kvtest::CurrentTestFilter()};
    start.env = {{"KVTEST_CHILD", "1"}, {"KVTEST_ROLE", "reader"}, {"KV_ROOT", root.str()}};
    auto child = kv::Process::Start(start);
    ASSERT_TRUE(child.ok());
    ASSERT_EQ(child->Wait(seconds(30)), kv::WaitResult::kExited);
    EXPECT_EQ(child->ExitCode(), 0);
  }
}

}  // namespace
