// Readers never hold off root. Another local user, in the product's group or not, holds
// every lock it can take (fcntl's process and open-file locks, read or write as the
// file's mode allows, and flock) on every file and folder it can open below the
// machine-wide places of a throw-away install (the hives with their journals and logs,
// root's named objects, the catalog in the machine hive). Meanwhile root writes the
// machine hive with kvreg, changes the Winsock catalog with kvcatalog and saves the
// parental-control store as the settings page does: each succeeds at once. Readers of
// another account (the client library, the provider, the store's own check) read each
// change whole while the locks are held, and compare the store's integrity value
// whatever anybody holds: a member of the group cannot even open root's save mutex.
// The product hive, which members write, is read by every user whatever a member
// holds, and root's write there gives up at once while a member keeps its writers'
// lock (nothing there is waited for).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KvUi/settings/pcontrol/CPControlSettings.h"
#include "Kvlsp/provider/CPControlRule.h"
#include "common/CCryptUiRegistry.h"
#include "common/PControlStore.h"
#include "kvrclnt/include/kvrclnt.h"
#include "platform/NamedObjectFile.h"
#include "platform/Paths.h"
#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr gid_t kProductGroup = 64997;  // the product's group, by number, for this test only
// Far below the store's own waits (kBusyDeadline, 20 s), which an attacker's lock used
// to run out.
constexpr auto kPromptly = seconds(8);
constexpr const char* kSaveMutexFile = "KvUI_SavingParentalControlSettings";

// Gives up root for "nobody", in the product's group or not.
void BecomeNobody(bool member) {
  ASSERT_TRUE(kvtest::BecomeNobody(member ? std::vector<gid_t>{kProductGroup} : std::vector<gid_t>{}));
}

// Takes every lock one user can on one file; the descriptors stay open (and the locks
// held) until the process ends. What was taken goes to `report`, one line per file.
void LockFile(const fs::path& file, bool folder, std::vector<int>& fds, std::ofstream& report) {
  std::string taken;
  auto open_file = [&](bool& writable) {
    const int common = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (folder ? O_DIRECTORY : 0);
    int fd = folder ? -1 : ::open(file.c_str(), O_RDWR | common);
    writable = fd >= 0;
    if (fd < 0) fd = ::open(file.c_str(), O_RDONLY | common);
    if (fd >= 0) fds.push_back(fd);
    return fd;
  };
  bool writable = false;
  const int process_fd = open_file(writable);
  if (process_fd < 0) {
    report << "refused " << file.string() << "\n";
    return;
  }
  auto whole = [](short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;  // l_len 0: the whole file, however long it grows
    return fl;
  };
  if (!folder) {
    struct flock fl = whole(writable ? F_WRLCK : F_RDLCK);
    if (::fcntl(process_fd, F_SETLK, &fl) == 0) taken += writable ? " posix-write" : " posix-read";
    const int ofd = open_file(writable);
    for (short type : {short(F_WRLCK), short(F_RDLCK)}) {
      if (type == F_WRLCK && !writable) continue;
      struct flock o = whole(type);
      if (ofd >= 0 && ::fcntl(ofd, F_OFD_SETLK, &o) == 0) {
        taken += type == F_WRLCK ? " ofd-write" : " ofd-read";
        break;
      }
    }
  }
  const int flock_fd = open_file(writable);
  if (flock_fd >= 0 && ::flock(flock_fd, LOCK_EX | LOCK_NB) == 0) taken += " flock";
  report << "held " << file.string() << taken << "\n";
}

// The attacker: locks everything below the places, and whatever appears there later,
// until the release file exists.
void HoldEveryLock() {
  const fs::path root = kvtest::EnvText("KV_ROOT");
  const fs::path release = kvtest::EnvText("KVTEST_RELEASE");
  std::ofstream report(kvtest::EnvText("KVTEST_REPORT"));
  ASSERT_TRUE(report.good()) << kvtest::EnvText("KVTEST_REPORT");
  std::vector<int> fds;
  std::set<std::pair<dev_t, ino_t>> seen;
  bool first = true;
  const auto end = std::chrono::steady_clock::now() + seconds(120);
  while (!fs::exists(release) && std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    std::vector<fs::path> entries{root};
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), stop;
         !ec && it != stop; it.increment(ec)) {
      entries.push_back(it->path());
    }
    for (const fs::path& p : entries) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) continue;
      if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
      LockFile(p, S_ISDIR(st.st_mode), fds, report);
    }
    if (first) {
      report << "ready\n" << std::flush;
      first = false;
    }
    report.flush();
    std::this_thread::sleep_for(milliseconds(10));
  }
}

// What another account's programs read: the root's value, the store, whole and intact.
void ReadAsAnotherUser() {
  const bool want_intact = kvtest::EnvText("KVTEST_INTACT") == "1";
  auto product = RegistryKey::Open(RegistryHive::LocalMachine, ProductKeyPath());
  ASSERT_TRUE(product.ok()) << product.error().message();
  auto url = product->GetString("ConfigUrl");
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(*url, kvtest::EnvText("KVTEST_URL"));
  auto status = product->GetString("StatusText");
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, kvtest::EnvText("KVTEST_STATUS"));
  EXPECT_EQ(PControlStore(ProductId(), PcsScheme::kCurrent).IsIntact(), want_intact);
  EXPECT_EQ(kvlsp::CPControlRule::ReadSettings({}).storeIntact, want_intact);
  // The client library's policy, loaded on first use.
  EXPECT_EQ(PControlSettingsOK(true), want_intact);
  if (want_intact) {
    EXPECT_TRUE(IsParentalControlEnabled());
    EXPECT_EQ(CheckSite(("http://" + kvtest::EnvText("KVTEST_SITE") + "/").c_str(), 1), 1);
  }
}

class ReadersCannotHoldOffRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kvtest::IsChild()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    for (const char* tool : {"kvinitstore", "kvreg", "kvcatalog"}) {
      if (!fs::exists(fs::path(KV_BINARY_DIR) / "bin" / tool)) GTEST_SKIP() << tool << " is not built here";
    }
    root_.emplace();
    ::chmod(root_->path().c_str(), 0755);  // the other user reaches the shared places
    const std::string install = "KV_ROOT='" + root_->str() + "' '" KV_SOURCE_DIR "/scripts/install-machine' --group " +
                                std::to_string(kProductGroup) + " --bin '" KV_BINARY_DIR "/bin' >/dev/null";
    ASSERT_EQ(std::system(install.c_str()), 0);
    ASSERT_TRUE(MachineWideInstalled());
  }

  // Runs one of root's programs; its exit status, and how long it took.
  static int RunTool(const std::string& args, std::chrono::steady_clock::duration* took) {
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(("'" KV_BINARY_DIR "/bin/" + args + " >/dev/null 2>&1").c_str());
    *took = std::chrono::steady_clock::now() - start;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Saves the store as the settings page does: all users, one blocked site.
  static bool SaveStore(CPControlSettings& pc, const std::string& site) {
    pc.LoadCurrentUser();
    PControlData& d = pc.data();
    d.Enabled = 1;
    d.SFEnabled = 1;
    d.Type = 0;
    d.AllUsers.PolicyType = 1;
    d.AllUsers.AllowPics = 1;
    PControlSite s;
    s.Host = site;
    s.Domain = 1;
    s.PolicyType = 1;
    d.AllUsers.Sites = {s};
    pc.SetAllDirty(false);
    return pc.Save();
  }

  // Runs a reader of another account; its exit status. It reads promptly.
  int RunReader(bool member, const std::string& url, const std::string& site, bool intact) {
    const auto start = std::chrono::steady_clock::now();
    const int pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter(), {{"KVTEST_ROLE", "reader"},
                                                                     {"KVTEST_MEMBER", member ? "1" : "0"},
                                                                     {"KVTEST_URL", url},
                                                                     {"KVTEST_SITE", site},
                                                                     {"KVTEST_STATUS", status_},
                                                                     {"KVTEST_INTACT", intact ? "1" : "0"}});
    const int rc = kvtest::WaitChild(pid, seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
    return rc;
  }

  std::string status_;  // what root last recorded in the product hive

  std::optional<kvtest::KvRootScope> root_;
};

TEST_F(ReadersCannotHoldOffRoot, RootWritesWhileAnotherUserHoldsEveryLock) {
  if (kvtest::IsChild()) {
    BecomeNobody(kvtest::EnvText("KVTEST_MEMBER") == "1");
    if (kvtest::EnvText("KVTEST_ROLE") == "locker") return HoldEveryLock();
    return ReadAsAnotherUser();
  }
  std::chrono::steady_clock::duration took{};
  const std::string provider = KV_BINARY_DIR "/lib/libKvlsp.so";
  ASSERT_EQ(RunTool("kvcatalog' install '" + provider + "'", &took), 0);
  // The settings page's store object, with its save mutex, for the whole test.
  CPControlSettings pc(ProductId(), "root");
  ASSERT_TRUE(pc.HasSaveMutex());
  // A record of root's in the product hive, there before anybody holds it.
  const std::string set_status = "kvreg' set HKLM 'SOFTWARE\\" + std::string(ProductId()) + "' StatusText sz ";
  status_ = "root's record";
  ASSERT_EQ(RunTool(set_status + "\"" + status_ + "\"", &took), 0);

  for (const bool member : {false, true}) {
    SCOPED_TRACE(member ? "a member of the product's group holds" : "another user holds");
    const std::string tag = member ? "member" : "other";
    // Where the other user writes what it holds, outside the places it locks.
    kvtest::TempDir talk("root-store-locks");
    ::chmod(talk.path().c_str(), 0777);
    const fs::path release = talk.path() / "release", report = talk.path() / "locks";
    const int locker = kvtest::SpawnSelf(kvtest::CurrentTestFilter(), {{"KVTEST_ROLE", "locker"},
                                                                       {"KVTEST_MEMBER", member ? "1" : "0"},
                                                                       {"KVTEST_RELEASE", release.string()},
                                                                       {"KVTEST_REPORT", report.string()}});
    // Lets the locker go however this round ends.
    struct Release {
      fs::path file;
      int pid;
      ~Release() {
        std::ofstream(file.string()) << "done";
        EXPECT_EQ(kvtest::WaitChild(pid, seconds(30)), 0);
      }
    } let_go{release, locker};
    ASSERT_TRUE(kvtest::WaitUntil([&] { return kvtest::ReadFileText(report).find("ready\n") != std::string::npos; },
                                  seconds(30)));
    const std::string locks = kvtest::ReadFileText(report);
    // What it holds: the machine hive (every user may read it); a member also the
    // product hive's write locks, and it sees root's save mutex without opening it.
    const std::string hive = (MachineStateFolder() / "registry.db").string();
    EXPECT_NE(locks.find("held " + hive + " posix-read ofd-read flock"), std::string::npos) << locks;
    const std::string product = (ProductStateFolder() / "registry.db").string();
    if (member) {
      EXPECT_NE(locks.find("held " + product + " posix-write"), std::string::npos) << locks;
      EXPECT_NE(locks.find("held " + product + ".lock posix-write flock"), std::string::npos) << locks;
      const fs::path mutex = RuntimeFolder(true) / NamedObjectFile::FileNameFor(kSaveMutexFile);
      EXPECT_NE(locks.find("refused " + mutex.string()), std::string::npos) << locks;
    }

    const std::string url = "http://" + tag + ".invalid/cfg";
    EXPECT_EQ(RunTool("kvreg' set HKLM 'SOFTWARE\\" + std::string(ProductId()) + "' ConfigUrl sz '" + url + "'", &took),
              0);
    EXPECT_LT(took, kPromptly);
    auto start = std::chrono::steady_clock::now();
    const std::string site = "blocked-" + tag + ".example";
    EXPECT_TRUE(SaveStore(pc, site));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
    EXPECT_EQ(RunTool("kvcatalog' remove", &took), 0);
    EXPECT_LT(took, kPromptly);
    EXPECT_EQ(RunTool("kvcatalog' install '" + provider + "'", &took), 0);
    EXPECT_LT(took, kPromptly);
    // Root's record in the product hive: kept while nobody else writes there; while a
    // member keeps the writers' lock, given up at once.
    EXPECT_EQ(RunTool(set_status + tag, &took), member ? 1 : 0);
    EXPECT_LT(took, kPromptly);
    if (!member) status_ = tag;

    // Other users read it all, whole, while the locks are still held.
    EXPECT_EQ(RunReader(false, url, site, true), 0);
    // A store changed behind its integrity value fails every reader's check, whatever
    // anybody holds; saved again, it passes.
    CCryptUiRegistry key(0);
    ASSERT_TRUE(key.Open(PControlStore(ProductId(), PcsScheme::kCurrent).RootPath() + "\\Users\\AllUsers", false));
    key.SetDword("AllowPics", 0);
    EXPECT_EQ(RunReader(member, url, site, false), 0);
    EXPECT_TRUE(SaveStore(pc, site));
    EXPECT_EQ(RunReader(member, url, site, true), 0);

  }
}

}  // namespace
}  // namespace kv
