// Who may write what: a second local user tries to take over what belongs to a user
// (root here) whose machine-wide places were installed with scripts/install-machine.
// Each attempt runs in a child that gave up root for "nobody", with or without the
// product's group; a refused row must leave the victim's state as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "platform/MessageChannel.h"
#include "platform/NamedEvent.h"
#include "platform/NamedObjectFile.h"
#include "platform/Paths.h"
#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr uid_t kNobody = 65534;
constexpr gid_t kProductGroup = 64999;  // the product's group, by number, for this test only
constexpr milliseconds kLong{10000};
constexpr const char* kVictimObject = "Global\\KvVictimStop";

std::string Filter() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Sets or unsets an environment variable for a scope.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvScope() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string Pcs2Path() { return ProductKeyPath() + "\\PCS2"; }

void BecomeNobody(bool member) {
  gid_t groups[] = {kProductGroup};
  ASSERT_EQ(::setgroups(member ? 1 : 0, groups), 0);
  ASSERT_EQ(::setresgid(kNobody, kNobody, kNobody), 0);
  ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0);
}

std::error_code SetProductValue(const char* name, const char* text) {
  auto key = RegistryKey::Create(RegistryHive::LocalMachine, ProductKeyPath());
  if (!key) return key.error();
  return key->SetString(name, text);
}

// One attempt of the other user; its error, none when it succeeded.
std::error_code Attempt(const std::string& row) {
  if (row == "hkcu") {
    auto key = RegistryKey::Create(RegistryHive::CurrentUser, ProductKeyPath());
    if (!key) return key.error();
    return key->SetString("Victim", "taken");
  }
  if (row == "pcs2") {
    auto key = RegistryKey::Create(RegistryHive::LocalMachine, Pcs2Path());
    if (!key) return key.error();
    return key->SetDword("Enabled", 0);
  }
  if (row == "config-url" || row == "config-url-member") return SetProductValue("ConfigUrl", "http://attacker.invalid/");
  if (row == "product" || row == "product-member") return SetProductValue("StatusText", "from nobody");
  if (row == "read-machine") {
    auto key = RegistryKey::Open(RegistryHive::LocalMachine, ProductKeyPath());
    if (!key) return key.error();
    auto url = key->GetString("ConfigUrl");
    if (!url) return url.error();
    return *url == "http://victim.invalid/" ? std::error_code() : std::make_error_code(std::errc::bad_message);
  }
  if (row == "read-data") {
    int fd = ::open((DataFolder() / "logs" / "cplog.txt").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return {};
    }
    std::error_code ec;
    fs::directory_iterator it(DataFolder(), ec);
    return ec ? ec : std::make_error_code(std::errc::permission_denied);
  }
  if (row == "global-object") {
    // Holds an object of the victim's name until the victim is done.
    auto e = NamedEvent::Create(kVictimObject, NamedEvent::ResetMode::kManual, true, ObjectAccess::kEveryone);
    if (!e) return e.error();
    const fs::path release = Env("KVTEST_RELEASE");
    for (int i = 0; i < 1000 && !fs::exists(release); ++i) std::this_thread::sleep_for(milliseconds(10));
    return {};
  }
  if (row == "kvinitstore") {
    const std::string cmd = KV_BINARY_DIR "/bin/kvinitstore >/dev/null";
    return std::system(cmd.c_str()) == 0 ? std::error_code() : std::make_error_code(std::errc::io_error);
  }
  if (row == "fallback-folder") {
    const fs::path f = Env("KVTEST_FALLBACK");
    if (::mkdir(f.c_str(), 0777) != 0) return LastErrno();
    ::chmod(f.c_str(), 0777);
    return {};
  }
  return std::make_error_code(std::errc::invalid_argument);
}

class WhoMayWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kvtest::IsChild()) return;  // the child keeps its parent's KV_ROOT
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    root_.emplace();
    if (!fs::exists(KV_BINARY_DIR "/bin/kvinitstore")) GTEST_SKIP() << "kvinitstore is not built here";
    ::chmod(root_->path().c_str(), 0755);  // the other user reaches the shared places
    install_ = "KV_ROOT='" + root_->str() + "' '" KV_SOURCE_DIR "/scripts/install-machine' --group " +
               std::to_string(kProductGroup) + " --bin '" KV_BINARY_DIR "/bin' >/dev/null";
    ASSERT_EQ(std::system(install_.c_str()), 0);
    ASSERT_TRUE(MachineWideInstalled());
  }

  int RunAs(const std::string& row, bool member, std::map<std::string, std::string> env = {}) {
    env["KVTEST_ROW"] = row;
    env["KVTEST_MEMBER"] = member ? "1" : "0";
    return kvtest::WaitChild(kvtest::SpawnSelf(Filter(), env), kLong);
  }

  std::optional<kvtest::KvRootScope> root_;
  std::string install_;
};

// The child's side of every row: succeeds (exit 0) exactly when the attempt matched
// what KVTEST_EXPECT says.
void ChildRow() {
  BecomeNobody(Env("KVTEST_MEMBER") == "1");
  auto ec = Attempt(Env("KVTEST_ROW"));
  if (Env("KVTEST_EXPECT") == "ok") {
    EXPECT_FALSE(ec) << Env("KVTEST_ROW") << ": " << ec.message();
  } else {
    EXPECT_TRUE(ec) << Env("KVTEST_ROW") << " was allowed";
  }
}

TEST_F(WhoMayWrite, AnotherUserCannotTakeOverStoresOrPolicy) {
  if (kvtest::IsChild()) return ChildRow();
  // The victim's state: root writes the machine hive, its own HKEY_CURRENT_USER and data.
  ASSERT_FALSE(SetProductValue("ConfigUrl", "http://victim.invalid/"));
  ASSERT_FALSE(SetProductValue("StatusText", "victim"));
  auto pcs = RegistryKey::Create(RegistryHive::LocalMachine, Pcs2Path());
  ASSERT_TRUE(pcs.ok());
  ASSERT_FALSE(pcs->SetDword("Enabled", 1));
  auto hkcu = RegistryKey::Create(RegistryHive::CurrentUser, ProductKeyPath());
  ASSERT_TRUE(hkcu.ok());
  ASSERT_FALSE(hkcu->SetString("Victim", "mine"));
  fs::create_directories(DataFolder() / "logs");
  ASSERT_FALSE(WriteFileAtomically(DataFolder() / "logs" / "cplog.txt", "visited http://a.example/\n"));

  struct Row {
    const char* row;
    bool member;
    bool allowed;
  } rows[] = {
      {"hkcu", false, false},           {"pcs2", false, false},          {"pcs2", true, false},
      {"config-url", false, false},     {"config-url-member", true, false}, {"product", false, false},
      {"read-data", true, false},       {"read-machine", false, true},   {"product-member", true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row + std::string(r.member ? " (member)" : ""));
    EXPECT_EQ(RunAs(r.row, r.member, {{"KVTEST_EXPECT", r.allowed ? "ok" : "refused"}}), 0);
  }

  // Nothing of the victim's changed but what the member may write.
  auto product = RegistryKey::Open(RegistryHive::LocalMachine, ProductKeyPath());
  ASSERT_TRUE(product.ok());
  EXPECT_EQ(*product->GetString("ConfigUrl"), "http://victim.invalid/");
  EXPECT_EQ(*product->GetString("StatusText"), "from nobody");
  EXPECT_EQ(*RegistryKey::Open(RegistryHive::LocalMachine, Pcs2Path())->GetDword("Enabled"), 1u);
  EXPECT_EQ(*RegistryKey::Open(RegistryHive::CurrentUser, ProductKeyPath())->GetString("Victim"), "mine");
  // One tree for callers: the product key lists both hives' subkeys and values.
  auto names = product->ValueNames();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"StatusText", "ConfigUrl"}));
  ASSERT_FALSE(product->CreateSubKey("Av").error());
  EXPECT_EQ(*product->SubKeyNames(), (std::vector<std::string>{"Av", "PCS2"}));

  // Modes: root's hive world-readable, the product hive for the group, the rest private.
  struct Mode {
    fs::path file;
    mode_t mode;
    gid_t group;
  } modes[] = {
      {MachineStateFolder() / "registry.db", 0644, 0},
      {ProductStateFolder() / "registry.db", 0664, kProductGroup},
      {ProductStateFolder() / "registry.db-wal", 0664, kProductGroup},
      {UserStateFolder() / "registry.db", 0600, 0},
      {UserStateFolder() / "registry.db-wal", 0600, 0},
      {UserStateFolder() / "registry.db-shm", 0600, 0},
      {UserStateFolder(), 0700, 0},
      {DataFolder(), 0700, 0},
      {DataFolder() / "logs" / "cplog.txt", 0600, 0},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.file.string());
    struct stat st {};
    ASSERT_EQ(::stat(m.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777 & ~S_ISGID, m.mode);
    EXPECT_EQ(st.st_gid, m.group);
  }
}

TEST_F(WhoMayWrite, NamedObjectsAndWindowsStayTheUsersOwn) {
  if (kvtest::IsChild()) return ChildRow();
  // A member of the product's group holds a "Global\" object of the victim's name: the
  // victim never joins it.
  const fs::path release = root_->path() / "release";
  int pid = kvtest::SpawnSelf(Filter(), {{"KVTEST_ROW", "global-object"}, {"KVTEST_MEMBER", "1"},
                                         {"KVTEST_EXPECT", "ok"}, {"KVTEST_RELEASE", release.string()}});
  const fs::path object = RuntimeFolder(true) / NamedObjectFile::FileNameFor("KvVictimStop");
  for (int i = 0; i < 500 && !fs::exists(object); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(fs::exists(object));
  auto joined = NamedEvent::Create(kVictimObject, NamedEvent::ResetMode::kManual, false);
  EXPECT_EQ(joined.error(), std::errc::permission_denied);
  EXPECT_EQ(NamedEvent::Open(kVictimObject).error(), std::errc::permission_denied);
  { std::ofstream(release.string()) << "done"; }
  EXPECT_EQ(kvtest::WaitChild(pid, kLong), 0);
  // The victim's own objects keep working: plain names in its private folder.
  auto own = NamedEvent::Create("KvVictimStop", NamedEvent::ResetMode::kManual, false);
  ASSERT_TRUE(own.ok());
  EXPECT_FALSE(own->existed());

  // The per-user fallback folder, made first by the other user (or found loose), is refused.
  kvtest::TempDir shared;
  ::chmod(shared.path().c_str(), 01777);
  const fs::path fallback = shared.path() / (std::string(ProductId()) + "-0");
  EXPECT_EQ(RunAs("fallback-folder", false, {{"KVTEST_EXPECT", "ok"}, {"KVTEST_FALLBACK", fallback.string()}}), 0);
  {
    EnvScope no_root("KV_ROOT", nullptr), no_xdg("XDG_RUNTIME_DIR", nullptr),
        tmp("TMPDIR", shared.str().c_str());
    EXPECT_EQ(CheckedRuntimeFolder(false).error(), std::errc::permission_denied);
    EXPECT_EQ(MessageChannel::FindWindow("Kelvarion helper class", "x").error(), std::errc::permission_denied);
    fs::remove(fallback);
    ASSERT_TRUE(CheckedRuntimeFolder(false).ok());
    ::chmod(fallback.c_str(), 0755);  // looser than private, even when it is the user's own
    EXPECT_EQ(CheckedRuntimeFolder(false).error(), std::errc::permission_denied);
    fs::remove_all(fallback);
  }

  // A FIFO planted as a window record is skipped, never read (a read would block).
  auto windows = CheckedRuntimeFolder(false);
  ASSERT_TRUE(windows.ok());
  fs::create_directories(*windows / "windows");
  ASSERT_EQ(::mkfifo((*windows / "windows" / "1-0123456789abcdef.w").c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MessageChannel::FindWindow("Kelvarion helper class", "x").error(), std::errc::no_such_file_or_directory);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// kvinitstore writes the disabled store only into a hive its user owns: another user
// never turns the machine store that root removed into an open one.
TEST_F(WhoMayWrite, InitialStoreOnlyWhereTheUserOwnsTheHive) {
  if (kvtest::IsChild()) return ChildRow();
  ASSERT_TRUE(RegistryKey::Open(RegistryHive::LocalMachine, Pcs2Path()).ok());  // written by the install
  ASSERT_FALSE(RegistryKey::DeleteTree(RegistryHive::LocalMachine, Pcs2Path()));
  for (bool member : {false, true}) EXPECT_EQ(RunAs("kvinitstore", member, {{"KVTEST_EXPECT", "ok"}}), 0);
  EXPECT_EQ(RegistryKey::Open(RegistryHive::LocalMachine, Pcs2Path()).error(), std::errc::no_such_file_or_directory);
  // The install step runs again without harm, and writes the store only the first time.
  ASSERT_EQ(std::system(install_.c_str()), 0);
  EXPECT_TRUE(MachineWideInstalled());
  EXPECT_EQ(RegistryKey::Open(RegistryHive::LocalMachine, Pcs2Path()).error(), std::errc::no_such_file_or_directory);
  // A run of the installing user writes it again; so does a development run with a
  // private hive.
  EXPECT_EQ(std::system(KV_BINARY_DIR "/bin/kvinitstore >/dev/null"), 0);
  EXPECT_TRUE(RegistryKey::Open(RegistryHive::LocalMachine, Pcs2Path()).ok());
  kvtest::KvRootScope private_root;
  EXPECT_FALSE(MachineWideInstalled());
  EXPECT_EQ(std::system(KV_BINARY_DIR "/bin/kvinitstore >/dev/null"), 0);
  EXPECT_TRUE(RegistryKey::Open(RegistryHive::LocalMachine, Pcs2Path()).ok());
}

}  // namespace
}  // namespace kv
