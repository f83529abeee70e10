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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "platform/MessageChannel.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/NamedObjectFile.h"
#include "platform/Paths.h"
#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr gid_t kProductGroup = 64999;  // the product's group, by number, for this test only
constexpr milliseconds kLong{10000};
constexpr const char* kVictimObject = "Global\\KvVictimStop";

// Sets or unsets an environment variable for a scope.
class WriterEnvScope {
 public:
  WriterEnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~WriterEnvScope() {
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

// Gives up root for "nobody", in the product's group or not.
void BecomeNobody(bool member) {
  ASSERT_TRUE(kvtest::BecomeNobody(member ? std::vector<gid_t>{kProductGroup} : std::vector<gid_t>{}));
}

std::error_code SetProductValue(const char* name, const char* text) {
  auto key = RegistryKey::Create(RegistryHive::LocalMachine, ProductKeyPath());
  if (!key) return key.error();
  return key->SetString(name, text);
}

std::error_code SetDwordBelow(const char* subkey, const char* name, uint32_t value) {
  auto key = RegistryKey::Create(RegistryHive::LocalMachine, ProductKeyPath() + subkey);
  if (!key) return key.error();
  return key->SetDword(name, value);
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
  // What protects or configures every user's programs, and another user's own choices.
  if (row == "mail-check") return SetDwordBelow("\\Av", "POP3", 0);
  if (row == "kill-list-switch") return SetDwordBelow("\\Spyware", "FwKill", 0);
  if (row == "ca-file") return SetProductValue("CaFile", "/tmp/attacker-ca.pem");
  if (row == "windows-version") return SetProductValue("WindowsVersion", "98");
  if (row == "log-switch") return SetDwordBelow("", "LogEnabled", 1);
  if (row == "users-choice") return SetDwordBelow("", "MaximumPrivacy", 0);
  if (row == "product" || row == "product-member") return SetProductValue("StatusText", "from nobody");
  // The engine choice and the installation's status are root's; what a user's programs
  // say to each other lands in the member's own hive, where no program of another user
  // reads it.
  if (row == "mail-engine") {
    auto key = RegistryKey::Create(RegistryHive::LocalMachine, ProductKeyPath() + "\\Av");
    if (!key) return key.error();
    return key->SetString("Engine", "clamav");
  }
  if (row == "tuner-record") return SetDwordBelow("\\OldValues\\TCP", "TcpWindowSize", 1);
  if (row.starts_with("value:")) {
    const std::string name = row.substr(6);
    if (name == "Refresh" || name == "InstallStatus") return SetDwordBelow("", name.c_str(), 7);
    return SetProductValue(name.c_str(), "101058054;");
  }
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
    const fs::path release = kvtest::EnvText("KVTEST_RELEASE");
    for (int i = 0; i < 1000 && !fs::exists(release); ++i) std::this_thread::sleep_for(milliseconds(10));
    return {};
  }
  if (row == "rewrite-global") {
    // Whatever a member could do to an object file of root's: garbage over it, cut
    // short, and its locks held for a while.
    const fs::path file = RuntimeFolder(true) / NamedObjectFile::FileNameFor(kvtest::EnvText("KVTEST_OBJECT"));
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return LastErrno();
    const std::string garbage(4096, '\x41');
    if (::pwrite(fd, garbage.data(), garbage.size(), 0) != static_cast<ssize_t>(garbage.size())) return LastErrno();
    if (::ftruncate(fd, 520) != 0) return LastErrno();
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 3;  // the bytes of the holders, of set-up and of state changes
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return LastErrno();
    std::this_thread::sleep_for(milliseconds(300));
    ::close(fd);
    return {};
  }
  if (row == "plant-global") {
    // An object file of root's name made first.
    const fs::path file = RuntimeFolder(true) / NamedObjectFile::FileNameFor(kvtest::EnvText("KVTEST_OBJECT"));
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return LastErrno();
    ::fchmod(fd, 0666);
    ::close(fd);
    return {};
  }
  if (row == "kvinitstore") {
    const std::string cmd = KV_BINARY_DIR "/bin/kvinitstore >/dev/null";
    return std::system(cmd.c_str()) == 0 ? std::error_code() : std::make_error_code(std::errc::io_error);
  }
  if (row == "fallback-folder") {
    const fs::path f = kvtest::EnvText("KVTEST_FALLBACK");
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
    return kvtest::WaitChild(kvtest::SpawnSelf(kvtest::CurrentTestFilter(), env), kLong);
  }

  std::optional<kvtest::KvRootScope> root_;
  std::string install_;
};

// The child's side of every row: succeeds (exit 0) exactly when the attempt matched
// what KVTEST_EXPECT says.
void ChildRow() {
  BecomeNobody(kvtest::EnvText("KVTEST_MEMBER") == "1");
  auto ec = Attempt(kvtest::EnvText("KVTEST_ROW"));
  if (kvtest::EnvText("KVTEST_EXPECT") == "ok") {
    EXPECT_FALSE(ec) << kvtest::EnvText("KVTEST_ROW") << ": " << ec.message();
  } else {
    EXPECT_TRUE(ec) << kvtest::EnvText("KVTEST_ROW") << " was allowed";
  }
}

TEST_F(WhoMayWrite, AnotherUserCannotTakeOverStoresOrPolicy) {
  if (kvtest::IsChild()) return ChildRow();
  // The victim's state: root writes the machine hive, its own HKEY_CURRENT_USER and data.
  ASSERT_FALSE(SetProductValue("ConfigUrl", "http://victim.invalid/"));
  ASSERT_FALSE(SetProductValue("StatusText", "victim"));
  ASSERT_FALSE(SetDwordBelow("\\Av", "POP3", 1));
  ASSERT_FALSE(SetDwordBelow("\\Spyware", "FwKill", 1));
  ASSERT_FALSE(SetProductValue("CaFile", "/etc/ssl/certs/ca-certificates.crt"));
  ASSERT_FALSE(SetDwordBelow("", "MaximumPrivacy", 1));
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
      {"mail-check", true, false},      {"kill-list-switch", true, false}, {"ca-file", true, false},
      {"windows-version", true, false}, {"log-switch", true, false},     {"users-choice", true, false},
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
  EXPECT_EQ(*RegistryKey::Open(RegistryHive::LocalMachine, ProductKeyPath() + "\\Av")->GetDword("POP3"), 1u);
  EXPECT_EQ(*RegistryKey::Open(RegistryHive::LocalMachine, ProductKeyPath() + "\\Spyware")->GetDword("FwKill"), 1u);
  EXPECT_EQ(*product->GetString("CaFile"), "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(product->GetString("WindowsVersion").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(product->GetDword("LogEnabled").error(), std::errc::no_such_file_or_directory);
  const ProductSettings settings = ProductSettings::Load();
  EXPECT_FALSE(settings.logEnabled);
  EXPECT_TRUE(settings.windowsVersion.IsNt());
  // A user's own choice lives in that user's own hive, where the user's programs read it.
  EXPECT_EQ(*product->GetDword("MaximumPrivacy"), 1u);
  EXPECT_EQ(*RegistryKey::Open(RegistryHive::CurrentUser, ProductKeyPath())->GetDword("MaximumPrivacy"), 1u);
  // Whoever watches HKEY_LOCAL_MACHINE for changes watches the user's own hive too.
  EXPECT_EQ(RegistryKey::StoreFiles(RegistryHive::LocalMachine),
            (std::vector<fs::path>{MachineStateFolder() / "registry.db", ProductStateFolder() / "registry.db",
                                   UserStateFolder() / "registry.db"}));
  // One tree for callers: the product key lists both hives' subkeys and values.
  auto names = product->ValueNames();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"StatusText", "ConfigUrl", "CaFile", "MaximumPrivacy"}));
  EXPECT_EQ(*product->SubKeyNames(), (std::vector<std::string>{"Av", "PCS2", "Spyware"}));

  // Modes: root's hive world-readable, the product hive for the group, the rest private.
  struct Mode {
    fs::path file;
    mode_t mode;
    gid_t group;
  } modes[] = {
      {MachineStateFolder() / "registry.db", 0644, 0},
      {ProductStateFolder() / "registry.db", 0664, kProductGroup},
      {ProductStateFolder() / "registry.db.lock", 0660, kProductGroup},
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
  // The product hive is replaced whole; nothing beside it holds a part of it.
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    EXPECT_FALSE(fs::exists(ProductStateFolder() / (std::string("registry.db") + suffix))) << suffix;
}

// Every value of the product key that a program of one user reads and acts on, written
// by another member of the product's group: the engine choice and the installation's
// status are root's; the values a user's programs pass to each other (the host look-up,
// the question text, the refresh request, the reminders, the tuner's records of what to
// put back) live in each user's own hive,
// so a member's write never reaches the victim's (here, with every user's hive under one
// KV_ROOT, the member has no hive of its own and the write fails).
TEST_F(WhoMayWrite, AMemberCannotSteerOrAnswerAnotherUsersPrograms) {
  if (kvtest::IsChild()) return ChildRow();
  ASSERT_FALSE(SetProductValue("Status", "Ok"));
  ASSERT_FALSE(SetProductValue("Host", "upstream.example"));
  auto av = RegistryKey::Create(RegistryHive::LocalMachine, ProductKeyPath() + "\\Av");
  ASSERT_TRUE(av.ok());
  ASSERT_FALSE(av->SetDword("POP3", 1));
  EXPECT_EQ(RunAs("mail-engine", true, {{"KVTEST_EXPECT", "refused"}}), 0);
  EXPECT_EQ(RunAs("tuner-record", true, {{"KVTEST_EXPECT", "refused"}}), 0);
  for (const char* name : {"Status", "Host", "HostNames", "Msg", "Refresh", "RefreshUrl", "URemain", "DShow",
                           "InstallStatus"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(RunAs(std::string("value:") + name, true, {{"KVTEST_EXPECT", "refused"}}), 0);
  }
  EXPECT_EQ(av->GetString("Engine").error(), std::errc::no_such_file_or_directory);
  auto product = RegistryKey::Open(RegistryHive::LocalMachine, ProductKeyPath());
  ASSERT_TRUE(product.ok());
  EXPECT_EQ(*product->GetString("Status"), "Ok");
  EXPECT_EQ(*product->GetString("Host"), "upstream.example");
  EXPECT_EQ(product->GetValue("HostNames").error(), std::errc::no_such_file_or_directory);
  // The victim's look-up value is the victim's own HKEY_CURRENT_USER value.
  EXPECT_EQ(*RegistryKey::Open(RegistryHive::CurrentUser, ProductKeyPath())->GetString("Host"), "upstream.example");
}

TEST_F(WhoMayWrite, NamedObjectsAndWindowsStayTheUsersOwn) {
  if (kvtest::IsChild()) return ChildRow();
  // A member of the product's group tries to make a "Global\" object of root's name
  // first: nothing of it lands where root's objects live, and root's object is root's.
  const fs::path release = root_->path() / "release";
  { std::ofstream(release.string()) << "done"; }
  EXPECT_EQ(RunAs("global-object", true, {{"KVTEST_EXPECT", "refused"}, {"KVTEST_RELEASE", release.string()}}), 0);
  EXPECT_FALSE(fs::exists(RuntimeFolder(true) / NamedObjectFile::FileNameFor("KvVictimStop")));
  {
    auto victims = NamedEvent::Create(kVictimObject, NamedEvent::ResetMode::kManual, false);
    ASSERT_TRUE(victims.ok()) << victims.error().message();
    EXPECT_FALSE(victims->existed());
  }
  // The victim's own objects keep working: plain names in its private folder.
  auto own = NamedEvent::Create("KvVictimStop", NamedEvent::ResetMode::kManual, false);
  ASSERT_TRUE(own.ok());
  EXPECT_FALSE(own->existed());

  // Without a session folder the per-user folder lies in the user's own home, where
  // nobody else makes it first: a folder of the user's name that another user made in
  // the shared temporary folder changes nothing.
  kvtest::TempDir shared, home;
  ::chmod(shared.path().c_str(), 01777);
  const fs::path squatted = shared.path() / (std::string(ProductId()) + "-0");
  EXPECT_EQ(RunAs("fallback-folder", false, {{"KVTEST_EXPECT", "ok"}, {"KVTEST_FALLBACK", squatted.string()}}), 0);
  {
    WriterEnvScope no_root("KV_ROOT", nullptr), no_xdg("XDG_RUNTIME_DIR", nullptr),
        tmp("TMPDIR", shared.str().c_str()), own_home("HOME", home.str().c_str());
    auto folder = CheckedRuntimeFolder(false);
    ASSERT_TRUE(folder.ok()) << folder.error().message();
    if (!fs::exists("/run/user/0")) { EXPECT_EQ(*folder, home.path() / ".cache" / ProductId() / "run"); }
    auto e = NamedEvent::Create("KelvarionExit", NamedEvent::ResetMode::kManual, false);
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_TRUE(RuntimeFolderProblem(false).empty());
    // Its own folder, found loose, is refused and the message names it and the remedy.
    ::chmod(folder->c_str(), 0755);
    EXPECT_EQ(CheckedRuntimeFolder(false).error(), std::errc::permission_denied);
    EXPECT_EQ(MessageChannel::FindWindow("Kelvarion helper class", "x").error(), std::errc::permission_denied);
    const std::string loose = RuntimeFolderProblem(false);
    EXPECT_NE(loose.find(folder->string()), std::string::npos) << loose;
    EXPECT_NE(loose.find("chmod 700"), std::string::npos) << loose;
    ::chmod(folder->c_str(), 0700);
  }
  {
    // Only without a home of its own ($HOME names none) does the user fall back to the
    // shared temporary folder; the squatted one is refused, and the message says whose.
    WriterEnvScope no_root("KV_ROOT", nullptr), no_xdg("XDG_RUNTIME_DIR", nullptr),
        tmp("TMPDIR", shared.str().c_str()), no_home("HOME", (shared.str() + "/none").c_str());
    if (!fs::exists("/run/user/0")) {
      EXPECT_EQ(CheckedRuntimeFolder(false).error(), std::errc::permission_denied);
      const std::string taken = RuntimeFolderProblem(false);
      EXPECT_NE(taken.find(squatted.string()), std::string::npos) << taken;
      EXPECT_NE(taken.find("another user (uid 65534)"), std::string::npos) << taken;
    }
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

// "Global\" objects of root's, even those asked for every user: a member of the
// product's group cannot open their files (to write into them or hold their locks),
// and nobody but root makes a file where they live.
TEST_F(WhoMayWrite, RootsGlobalObjectsOutlastWhatAMemberWrites) {
  if (kvtest::IsChild()) return ChildRow();
  const fs::path folder = RuntimeFolder(true);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02750u);
  EXPECT_EQ(st.st_gid, kProductGroup);

  auto mutex = NamedMutex::Create("Global\\KvVictimLock", false, ObjectAccess::kEveryone);
  ASSERT_TRUE(mutex.ok()) << mutex.error().message();
  auto event = NamedEvent::Create("Global\\KvVictimEvent", NamedEvent::ResetMode::kAutomatic, false,
                                  ObjectAccess::kEveryone);
  ASSERT_TRUE(event.ok());
  ASSERT_EQ(mutex->Wait(kLong), ObjectWaitResult::kSignaled);
  // The file holds small numbers only: no addresses, no thread of the owner.
  const fs::path mutex_file = folder / NamedObjectFile::FileNameFor("KvVictimLock");
  ASSERT_EQ(::stat(mutex_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string bytes = kvtest::ReadFileText(mutex_file);
  ASSERT_GE(bytes.size(), 516u);
  EXPECT_EQ(bytes.substr(512), std::string("\x01\0\0\0", 4) + std::string(bytes.size() - 516, '\0'));

  for (const char* object : {"KvVictimLock", "KvVictimEvent"}) {
    SCOPED_TRACE(object);
    EXPECT_EQ(RunAs("rewrite-global", true, {{"KVTEST_EXPECT", "refused"}, {"KVTEST_OBJECT", object}}), 0);
  }
  // Root's handles keep working: released and taken again, set and taken once.
  EXPECT_FALSE(mutex->Release());
  EXPECT_EQ(mutex->Wait(milliseconds(0)), ObjectWaitResult::kSignaled);
  EXPECT_FALSE(mutex->Release());
  EXPECT_EQ(mutex->Release(), std::errc::operation_not_permitted);
  ASSERT_FALSE(event->Set());
  EXPECT_EQ(event->Wait(milliseconds(0)), ObjectWaitResult::kSignaled);
  EXPECT_EQ(event->Wait(milliseconds(50)), ObjectWaitResult::kTimedOut);

  // Nobody but root makes a file there, not even of a name root has not used yet.
  EXPECT_EQ(RunAs("plant-global", true, {{"KVTEST_EXPECT", "refused"}, {"KVTEST_OBJECT", "KvWinsockCatalog"}}), 0);
  // A folder left group-writable by an older install: what a member planted there is
  // not root's, and root's catalog changes all the same.
  ASSERT_EQ(::chmod(folder.c_str(), 03770), 0);
  EXPECT_EQ(RunAs("plant-global", true, {{"KVTEST_EXPECT", "ok"}, {"KVTEST_OBJECT", "KvWinsockCatalog"}}), 0);
  const fs::path catalog = KV_BINARY_DIR "/bin/kvcatalog";
  if (!fs::exists(catalog)) GTEST_SKIP() << "kvcatalog is not built here";
  const std::string run = "KV_ROOT='" + root_->str() + "' '" + catalog.string() + "' ";
  EXPECT_EQ(std::system((run + "install '" KV_BINARY_DIR "/lib/libKvlsp.so'").c_str()), 0);
  const std::string listed = kvtest::CommandOutput(run + "list");
  EXPECT_NE(listed.find("libKvlsp.so"), std::string::npos) << listed;
  EXPECT_EQ(std::system((run + "remove").c_str()), 0);
  EXPECT_EQ(kvtest::CommandOutput(run + "list").find("libKvlsp.so"), std::string::npos);
  // Nothing left to remove is said, and is a failure.
  const std::string again = kvtest::CommandOutput(run + "remove 2>&1; echo status=$?");
  EXPECT_NE(again.find("nothing removed"), std::string::npos) << again;
  EXPECT_NE(again.find("status=1"), std::string::npos) << again;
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
