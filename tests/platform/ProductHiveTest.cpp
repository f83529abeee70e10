// The product hive, which every member of the product's group may write, on a
// throw-away machine-wide install: nothing a member does to it (locks held on every
// file there, the file damaged or replaced by something else) makes another user or
// root wait, or keeps them from the machine's values; a hive of an older version keeps
// only what lives there now; a user's kill list is that user's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Paths.h"
#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace product_hive_test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr gid_t kProductGroup = 64992;  // the product's group, by number, for this test only
// Far below the store's own waits (kBusyDeadline, 20 s), which a member's lock on the
// product hive used to run out for every reader.
constexpr auto kPromptly = seconds(8);
constexpr const char* kMachineUrl = "http://machine.invalid/cfg";
constexpr const char* kRecord = "root's record";
constexpr const char* kSpyPath = "/home/u/bin/PageSpyAgent";

// Gives up root for "nobody", in the product's group or not.
void BecomeNobody(bool member) {
  ASSERT_TRUE(kvtest::BecomeNobody(member ? std::vector<gid_t>{kProductGroup} : std::vector<gid_t>{}));
}

fs::path ProductFile() { return ProductStateFolder() / "registry.db"; }

std::error_code SetProductString(const char* name, const std::string& text) {
  auto key = RegistryKey::Create(RegistryHive::LocalMachine, ProductKeyPath());
  if (!key) return key.error();
  return key->SetString(name, text);
}

std::error_code WriteKillListRow(const std::string& program) {
  // As the provider's firewall writes it.
  auto key = RegistryKey::Create(RegistryHive::LocalMachine, ProductKeyPath() + "\\Spyware\\KillList");
  if (!key) return key.error();
  return key->SetDword(program, 1700000000);
}

void InstallMachine(const kvtest::KvRootScope& root) {
  ::chmod(root.path().c_str(), 0755);  // the other users reach the shared places
  const std::string install = "KV_ROOT='" + root.str() + "' '" KV_SOURCE_DIR "/scripts/install-machine' --group " +
                              std::to_string(kProductGroup) + " --bin '" KV_BINARY_DIR "/bin' >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0);
  ASSERT_TRUE(MachineWideInstalled());
}

bool CanInstall() { return ::geteuid() == 0 && fs::exists(KV_BINARY_DIR "/bin/kvinitstore"); }

// Runs the child side of a test as "nobody"; its exit status.
int RunChild(std::map<std::string, std::string> env, bool member) {
  env["KVTEST_MEMBER"] = member ? "1" : "0";
  return kvtest::WaitChild(kvtest::SpawnSelf(kvtest::CurrentTestFilter(), env), seconds(30));
}

// --- What a member does to the product hive ---

// Holds every lock a member can take on every file of the product hive's folder, the
// older version's log and its index made for it, until the release file exists.
void HoldEveryLock() {
  std::vector<int> fds;
  const fs::path folder = ProductStateFolder();
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path f = folder / (std::string("registry.db") + suffix);
    int fd = ::open(f.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0664);
    ASSERT_GE(fd, 0) << f;
    ASSERT_EQ(::ftruncate(fd, 32768), 0);
    ::close(fd);
  }
  for (const auto& entry : fs::directory_iterator(folder)) {
    int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    fds.push_back(fd);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd, F_SETLK, &whole), 0) << entry.path();
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << entry.path();
  }
  std::ofstream(kvtest::EnvText("KVTEST_READY")) << "";
  const fs::path release = kvtest::EnvText("KVTEST_RELEASE");
  ASSERT_TRUE(kvtest::WaitUntil([&] { return fs::exists(release); }, seconds(60)));
}

// One member's doing; true when done.
bool Damage(const std::string& row) {
  const fs::path file = ProductFile();
  const fs::path beside = ProductStateFolder() / "member-made";
  if (row == "garbage") {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << std::string(3000, '\x5a');
    return out.good();
  }
  if (row == "pipe") return ::mkfifo(beside.c_str(), 0664) == 0 && ::rename(beside.c_str(), file.c_str()) == 0;
  if (row == "link") return ::symlink("/etc/passwd", beside.c_str()) == 0 && ::rename(beside.c_str(), file.c_str()) == 0;
  if (row == "folder") return ::unlink(file.c_str()) == 0 && ::mkdir(file.c_str(), 0775) == 0;
  if (row == "huge") return ::truncate(file.c_str(), off_t{1} << 30) == 0;
  return false;
}

// Another user's program: the machine's values, the product key's list, and what the
// product hive gives (the record, or an error at once).
void ReadAsAnotherUser(bool record_readable) {
  auto product = RegistryKey::Open(RegistryHive::LocalMachine, ProductKeyPath());
  ASSERT_TRUE(product.ok()) << product.error().message();
  auto url = product->GetString("ConfigUrl");
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(*url, kMachineUrl);
  EXPECT_EQ(ProductSettings::Load().configUrl, kMachineUrl);
  auto names = product->ValueNames();
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_NE(std::find(names->begin(), names->end(), "ConfigUrl"), names->end());
  auto record = product->GetString("StatusText");
  if (record_readable) {
    ASSERT_TRUE(record.ok()) << record.error().message();
    EXPECT_EQ(*record, kRecord);
  } else {
    EXPECT_FALSE(record.ok());
  }
}

TEST(ProductHive, WhatAMemberDoesThereHoldsUpNobody) {
  if (kvtest::IsChild()) {
    BecomeNobody(kvtest::EnvText("KVTEST_MEMBER") == "1");
    const std::string row = kvtest::EnvText("KVTEST_ROW");
    if (row == "locks") return HoldEveryLock();
    if (row == "read") return ReadAsAnotherUser(kvtest::EnvText("KVTEST_READABLE") == "1");
    EXPECT_TRUE(Damage(row)) << row << ": " << std::strerror(errno);
    return;
  }
  if (!CanInstall()) GTEST_SKIP() << "needs root and kvinitstore to install the machine-wide places";
  kvtest::KvRootScope root;
  InstallMachine(root);
  auto machine = RegistryKey::Open(RegistryHive::LocalMachine, ProductKeyPath());
  ASSERT_TRUE(machine.ok());
  ASSERT_FALSE(machine->SetString("ConfigUrl", kMachineUrl));

  struct Row {
    const char* row;
    // What root's write of a record there gets: nothing waits, and a damaged hive is
    // said to be one.
    std::error_code write;
  } const rows[] = {
      {"locks", RegistryErrc::kStoreBusy},
      {"garbage", RegistryErrc::kStoreCorrupt},
      {"pipe", RegistryErrc::kStoreUnavailable},
      {"link", RegistryErrc::kStoreUnavailable},
      {"folder", RegistryErrc::kStoreUnavailable},
      {"huge", std::make_error_code(std::errc::file_too_large)},
  };
  kvtest::TempDir talk("product-hive");
  ::chmod(talk.path().c_str(), 0777);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    // Each round starts from a sound hive with root's record in it.
    std::error_code ec;
    fs::remove_all(ProductFile(), ec);
    ASSERT_FALSE(SetProductString("StatusText", kRecord));
    const fs::path ready = talk.path() / (std::string(r.row) + ".ready");
    const fs::path release = talk.path() / (std::string(r.row) + ".release");
    std::optional<int> locker;
    if (std::string(r.row) == "locks") {
      locker = kvtest::SpawnSelf(kvtest::CurrentTestFilter(), {{"KVTEST_ROW", r.row},
                                                               {"KVTEST_MEMBER", "1"},
                                                               {"KVTEST_READY", ready.string()},
                                                               {"KVTEST_RELEASE", release.string()}});
      ASSERT_TRUE(kvtest::WaitUntil([&] { return fs::exists(ready); }, seconds(30)));
    } else {
      ASSERT_EQ(RunChild({{"KVTEST_ROW", r.row}}, true), 0);
    }
    // Root: the machine's values as ever; a record in the product hive given up at once.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(machine->SetString("ConfigUrl", kMachineUrl));
    EXPECT_EQ(SetProductString("StatusText", "while held"), r.write);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
    // Another user, and a member, read the machine's values promptly.
    for (const bool member : {false, true}) {
      start = std::chrono::steady_clock::now();
      EXPECT_EQ(RunChild({{"KVTEST_ROW", "read"}, {"KVTEST_READABLE", locker ? "1" : "0"}}, member), 0);
      EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
    }
    if (locker) {
      std::ofstream(release.string()) << "";
      EXPECT_EQ(kvtest::WaitChild(*locker, seconds(30)), 0);
    }
  }
  // Let go and cleared, the hive takes records again.
  std::error_code ec;
  fs::remove_all(ProductFile(), ec);
  EXPECT_FALSE(SetProductString("StatusText", kRecord));
  EXPECT_EQ(RunChild({{"KVTEST_ROW", "read"}, {"KVTEST_READABLE", "1"}}, false), 0);
}

// --- A hive of an older version ---

TEST(ProductHive, AnOlderVersionsHiveKeepsOnlyWhatLivesThere) {
  if (kvtest::IsChild()) {
    BecomeNobody(true);
    // A member's program: its first look at the hive brings it up to date.
    auto product = RegistryKey::Open(RegistryHive::LocalMachine, ProductKeyPath());
    ASSERT_TRUE(product.ok()) << product.error().message();
    auto record = product->GetString("StatusText");
    ASSERT_TRUE(record.ok()) << record.error().message();
    EXPECT_EQ(*record, "kept");
    return;
  }
  if (!CanInstall()) GTEST_SKIP() << "needs root and kvinitstore to install the machine-wide places";
  // A hive as an older version kept it: one file and its write-ahead log, holding the
  // product key's record beside what now lives in the machine hive or each user's own.
  std::map<std::string, std::string> older;
  {
    kvtest::KvRootScope private_run;
    ASSERT_FALSE(MachineWideInstalled());
    ASSERT_FALSE(SetProductString("StatusText", "kept"));
    ASSERT_FALSE(SetProductString("ConfigUrl", "http://planted.invalid/"));
    ASSERT_FALSE(WriteKillListRow(kSpyPath));
    auto adv = RegistryKey::Create(RegistryHive::LocalMachine, ProductKeyPath() + "\\Adv");
    ASSERT_TRUE(adv.ok());
    ASSERT_FALSE(adv->SetDword("110", 1));
    for (const char* suffix : {"", "-wal"}) {
      older[suffix] = kvtest::ReadFileText(MachineStateFolder() / (std::string("registry.db") + suffix));
    }
    ASSERT_FALSE(older["-wal"].empty()) << "the older file's changes are in its log";
  }
  kvtest::KvRootScope root;
  InstallMachine(root);
  for (const auto& [suffix, bytes] : older) {
    const fs::path f = ProductStateFolder() / ("registry.db" + suffix);
    kvtest::WriteFileText(f, bytes);
    ASSERT_EQ(::chown(f.c_str(), 0, kProductGroup), 0);
    ASSERT_EQ(::chmod(f.c_str(), 0664), 0);
  }
  ASSERT_EQ(RunChild({}, true), 0);

  // The record stays; what lives elsewhere now is gone from the file every user reads,
  // and so is the log beside it.
  const std::string now = kvtest::ReadFileText(ProductFile());
  ASSERT_GT(now.size(), 100u);
  EXPECT_EQ(now[18], 1) << "the file is kept without a log now";
  for (const char* gone : {kSpyPath, "planted.invalid"}) EXPECT_EQ(now.find(gone), std::string::npos) << gone;
  for (const char* suffix : {"-wal", "-shm"})
    EXPECT_FALSE(fs::exists(ProductStateFolder() / (std::string("registry.db") + suffix))) << suffix;
  auto product = RegistryKey::Open(RegistryHive::LocalMachine, ProductKeyPath());
  ASSERT_TRUE(product.ok());
  EXPECT_EQ(*product->GetString("StatusText"), "kept");
  EXPECT_EQ(product->GetString("ConfigUrl").error(), std::errc::no_such_file_or_directory);
}

// --- The kill list ---

TEST(ProductHive, EachUsersKillListIsTheirOwn) {
  if (kvtest::IsChild()) {
    BecomeNobody(kvtest::EnvText("KVTEST_MEMBER") == "1");
    // Root's list is not there to read, and a row of this user's never reaches it
    // (under this test's KV_ROOT the users' own hives are root's, so there is none).
    auto list = RegistryKey::Open(RegistryHive::LocalMachine, ProductKeyPath() + "\\Spyware\\KillList");
    if (list) {
      auto names = list->ValueNames();
      EXPECT_TRUE(!names || names->empty());
    }
    EXPECT_TRUE(WriteKillListRow("/home/member/bin/other"));
    return;
  }
  if (!CanInstall()) GTEST_SKIP() << "needs root and kvinitstore to install the machine-wide places";
  kvtest::KvRootScope root;
  InstallMachine(root);
  ASSERT_FALSE(SetProductString("StatusText", kRecord));  // the product hive is there
  ASSERT_FALSE(WriteKillListRow(kSpyPath));
  for (const bool member : {false, true}) EXPECT_EQ(RunChild({}, member), 0);
  // The row lives in root's own hive alone, which is private.
  auto own = RegistryKey::Open(RegistryHive::CurrentUser, ProductKeyPath() + "\\Spyware\\KillList");
  ASSERT_TRUE(own.ok()) << own.error().message();
  EXPECT_EQ(*own->ValueNames(), std::vector<std::string>{kSpyPath});
  auto seen = RegistryKey::Open(RegistryHive::LocalMachine, ProductKeyPath() + "\\Spyware\\KillList");
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(*seen->ValueNames(), std::vector<std::string>{kSpyPath});
  EXPECT_EQ(kvtest::ReadFileText(ProductFile()).find(kSpyPath), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((UserStateFolder() / "registry.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The session's end empties it where it lives.
  EXPECT_FALSE(RegistryKey::DeleteTree(RegistryHive::LocalMachine, ProductKeyPath() + "\\Spyware\\KillList"));
  EXPECT_EQ(RegistryKey::Open(RegistryHive::CurrentUser, ProductKeyPath() + "\\Spyware\\KillList").error(),
            std::errc::no_such_file_or_directory);
}

}  // namespace product_hive_test
}  // namespace kv
