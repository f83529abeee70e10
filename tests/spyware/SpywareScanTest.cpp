// Scans of a temporary system: its own home, XDG folders, unit folders, crontab, lists
// of preloaded libraries, registry and Winsock catalog (KV_ROOT), and real processes.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "KvUi/spyware/CProcessList.h"
#include "KvUi/spyware/CSpywareDatabase.h"
#include "Kvlsp/preload/WinsockCatalog.h"
#include "common/SwapNibbles.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/RegistryKey.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using kv::CScanEntry;
using kv::CScanEntryList;
using kv::CSpywareDatabase;
using kv::RegistryHive;
using kv::RegistryKey;

// Parent folders are created first and the file is opened with trunc, so writing the same path
// twice (the database in IgnoredAndExcludedEntries) replaces the old contents rather than
// appending.
void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The text is passed through kv::SwapNibbles before it lands in DataFolder()/db.def, so the tests
// can state database entries in plain text.
void WriteDatabase(const std::string& text) {
  std::string stored = text;
  kv::SwapNibbles(stored.data(), stored.size());
  Write(kv::DataFolder() / "db.def", stored);
}

// Each line is "name|patterns||" ending in CRLF, with several patterns split by ';'. The patterns
// are lower case while the files on disk are "Evil Co/SpyAgent" and "UnitSpy.py", so the expected
// matches need case to be ignored. The version 3 is checked through Version() in the rights test.
const char* kDatabase =
    "-version-|3||\r\n"
    "Spy Agent|\\evil co;spyagent||\r\n"
    "Cron Spy|cronspy||\r\n"
    "Unit Spy|unitspy.py||\r\n"
    "-lsps-|badlsp;evilnss;hookme||\r\n"
    "-ignore-|ignoreme||\r\n";

// The record is value-initialised before the name is copied in, so a name shorter than
// WSAPROTOCOL_LEN stays zero-terminated. Longer names are cut at WSAPROTOCOL_LEN characters by the
// std::min in the memcpy size.
WSAPROTOCOL_INFOW LayeredRecord(const std::string& name) {
  WSAPROTOCOL_INFOW r{};
  r.ProtocolChain.ChainLen = 0;
  r.iAddressFamily = 2;
  r.iSocketType = 1;
  r.iProtocol = 6;
  std::u16string wide = kvcatalog::Widen(name);
  std::memcpy(r.szProtocol, wide.data(), std::min<size_t>(wide.size(), WSAPROTOCOL_LEN) * sizeof(WCHAR));
  return r;
}

// The provider goes into the catalog under the test's KV_ROOT. A failing ASSERT here only returns
// from this helper, so the calling test goes on; the installer's error code is printed with the
// failure.
void InstallLayered(const GUID& id, const std::string& name, const std::string& path) {
  auto record = LayeredRecord(name);
  std::u16string wide = kvcatalog::Widen(path);
  int err = 0;
  ASSERT_EQ(WSCInstallProvider(&id, wide.c_str(), &record, 1, &err), 0) << err;
}

class SpywareScanTest : public ::testing::Test {
 protected:
  // HOME and both XDG variables point into the temporary system before the database is built, and
  // every machine-wide file the scan reads is redirected there through Settings(). The home folder
  // and "Evil Co" both hold a space, so every command that names them must be quoted to be parsed
  // whole.
  void SetUp() override {
    home_ = sys_.path() / "Home User";
    config_ = home_ / ".config";
    fs::create_directories(config_);
    home_env_.emplace("HOME", home_.string());
    config_env_.emplace("XDG_CONFIG_HOME", config_.string());
    dirs_env_.emplace("XDG_CONFIG_DIRS", (sys_.path() / "etc/xdg").string());
    db_.emplace(kv::DataFolder());
    db_->SetMessageHandler([](uint32_t) {});
    auto& s = db_->Settings();
    s.crontabFile = sys_.path() / "crontab";
    s.machineUnitFolders = {sys_.path() / "etc/systemd/user"};
    s.preloadFile = sys_.path() / "etc/ld.so.preload";
    s.machineEnvironmentFolders = {sys_.path() / "etc/environment.d"};
    s.nsswitchFile = sys_.path() / "etc/nsswitch.conf";
    s.nssLibraryFolders = {sys_.path() / "lib"};
    spy_ = home_ / "Evil Co" / "SpyAgent";
    fs::create_directories(spy_.parent_path());
    // The spy is a real copy of /bin/sleep, so StartSpy runs a process whose path matches both
    // "\evil co" and "spyagent".
    fs::copy_file("/bin/sleep", spy_);
    fs::permissions(spy_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    WriteDatabase(kDatabase);
  }
  // Processes are ended without waiting. The result is discarded because the process may already
  // have ended.
  void TearDown() override {
    for (auto& p : running_) (void)p.Terminate(0, std::chrono::milliseconds(0));
  }

  // Each copy sleeps 30 seconds, long enough to outlive the scan. A failed ASSERT returns only
  // from this helper.
  void StartSpy() {
    auto p = kv::Process::Start({.program = spy_, .args = {"30"}});
    ASSERT_TRUE(p.ok());
    running_.push_back(std::move(*p));
  }
  // The value goes under the Run key of the given hive. The ASSERT_FALSE means SetString must
  // return a false value for the test to go on.
  void SetRun(RegistryHive hive, const std::string& name, const std::string& data, uint32_t type = kv::REG_SZ) {
    auto key = RegistryKey::Create(hive, "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    ASSERT_TRUE(key.ok());
    ASSERT_FALSE(key->SetString(name, data, type));
  }
  // Entries of this test's own system (other tests may run spy programs of their own).
  static std::vector<CScanEntry> Mine(const CScanEntryList& list, const fs::path& root) {
    // An entry is kept when its command names the temporary root or "/opt/", where the fake
    // providers and preload library live, or when it is a name-space entry.
    std::vector<CScanEntry> mine;
    for (const auto& e : list)
      if (e.command.find(root.string()) != std::string::npos || e.command.find("/opt/") != std::string::npos ||
          e.type == kv::kEntryNameSpace)
        mine.push_back(e);
    return mine;
  }
  // Exact, case-sensitive name match; the first hit wins. The pointer refers into the caller's
  // vector and is only valid while that vector is unchanged.
  const CScanEntry* Find(const std::vector<CScanEntry>& list, const std::string& name) {
    for (const auto& e : list)
      if (e.name == name) return &e;
    return nullptr;
  }

  // Members are built in declaration order, so root_ exists before sys_ and is destroyed after it.
  kvtest::KvRootScope root_;
  kvtest::TempDir sys_{"spyscan"};
  fs::path home_, config_, spy_;
  // These are optional because their values depend on sys_, which is only known in SetUp. They are
  // destroyed in reverse declaration order when the fixture ends.
  std::optional<kvtest::ScopedEnv> home_env_, config_env_, dirs_env_;
  std::optional<CSpywareDatabase> db_;
  std::vector<kv::Process> running_;
};

TEST_F(SpywareScanTest, EveryPlaceIsWalkedAndSorted) {
  StartSpy();
  StartSpy();
  // The process list reports the command with the program quoted and its argument after it. The
  // scan runs only once a running spy can be seen, waiting at most 5 seconds.
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] {
        kv::CProcessList p;
        p.Build();
        return p.FindByCommand("\"" + spy_.string() + "\" 30") >= 0;
      },
      std::chrono::seconds(5)));
  // Autostart files: a hidden file is counted without an entry; one whose program is
  // gone is listed with the other entries, never as spyware (it starts nothing).
  Write(sys_.path() / "etc/xdg/autostart/Gone.desktop", "[Desktop Entry]\nExec=/nonexistent/CronSpy %U\n");
  // The "%U" field code is dropped but the space before it stays, so the expected command is
  // "/bin/true ", and likewise "/nonexistent/CronSpy " for Gone.
  Write(config_ / "autostart/Tool.desktop", "[Desktop Entry]\nName=Tool\nExec=/bin/true %U\n");
  Write(config_ / "autostart/Hidden.desktop", "[Desktop Entry]\nExec=\"" + spy_.string() + "\"\nHidden=true\n");
  // Only .desktop files count as shortcuts: Gone, Tool and Hidden make the expected 3, and
  // notes.txt adds nothing.
  Write(config_ / "autostart/notes.txt", "Exec=/bin/true\n");
  // Run values: an expandable string is counted without an entry.
  SetRun(RegistryHive::CurrentUser, "Expand", spy_.string(), kv::REG_EXPAND_SZ);
  SetRun(RegistryHive::LocalMachine, "Other Tool", "/bin/true -x");
  // An enabled user unit and a crontab's @reboot line.
  fs::path unitFolder = config_ / "systemd/user";
  // The leading "-" and the python3 interpreter are skipped: ExecutableFile() is expected to be
  // the quoted script, whose name matches "unitspy.py".
  Write(unitFolder / "sync.service",
        "[Unit]\nDescription=x\n[Service]\nExecStart=-/usr/bin/python3 \"" + (home_ / "Scripts/UnitSpy.py").string() +
            "\" --x\n");
  fs::create_directories(unitFolder / "default.target.wants");
  // The unit counts as enabled through this symlink, and the entry's shortcutPath is expected to
  // be the symlink, not sync.service itself.
  fs::create_symlink("../sync.service", unitFolder / "default.target.wants/sync.service");
  Write(sys_.path() / "crontab",
        "# m h dom mon dow command\n@reboot \"" + (home_ / "bin/CronSpy").string() + "\" --quiet\n*/5 * * * * /bin/true\n");
  // Providers: one listed, one not; a listed namespace; preloaded libraries and modules.
  InstallLayered({0x11111111, 1, 1, {1}}, "Bad LSP", "/opt/x/BadLsp.so");
  InstallLayered({0x22222222, 2, 2, {2}}, "Good LSP", "/opt/x/goodlsp.so");
  GUID nsId{0x33333333, 3, 3, {3}};
  ASSERT_EQ(WSCInstallNameSpace(u"Evil NS", u"/opt/x/hookme_ns.so", NS_DNS, 1, &nsId), 0);
  Write(sys_.path() / "etc/ld.so.preload", "/opt/x/libHookMe.so # preloaded\n");
  Write(config_ / "environment.d/50-fine.conf", "LD_PRELOAD=/opt/y/libfine.so\n");
  // Only "evilnss" is a listed name. Its entry's command is expected to be the matching
  // lib/libnss_evilnss.so.2 file, which need only exist (it is empty).
  Write(sys_.path() / "etc/nsswitch.conf", "passwd: files evilnss\nhosts: files [NOTFOUND=return] dns\n");
  Write(sys_.path() / "lib/libnss_evilnss.so.2", "");

  CScanEntryList spyware, other;
  kv::ScanCounts counts{};
  // Passing true asks for scan.log in the data folder. The call returns true here because that
  // folder is writable; see the rights test.
  ASSERT_TRUE(db_->Scan(spyware, other, counts, true));
  auto found = Mine(spyware, sys_.path());
  auto others = Mine(other, sys_.path());
  // Two instances, one entry; its path keeps its case.
  const CScanEntry* agent = Find(found, "Spy Agent");
  ASSERT_TRUE(agent);
  EXPECT_EQ(std::count_if(found.begin(), found.end(), [](const CScanEntry& e) { return e.name == "Spy Agent"; }), 1);
  EXPECT_EQ(agent->command, spy_.string());
  EXPECT_TRUE(agent->machineWide);
  EXPECT_EQ(agent->registryName, "");
  EXPECT_EQ(agent->folderPattern, "\\evil co\\");
  const CScanEntry* unit = Find(found, "Unit Spy");
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->shortcutPath, (unitFolder / "default.target.wants/sync.service").string());
  EXPECT_EQ(unit->ExecutableFile(), (home_ / "Scripts/UnitSpy.py").string());
  const CScanEntry* cron = Find(found, "Cron Spy");
  ASSERT_TRUE(cron);
  EXPECT_EQ(cron->command, "\"" + (home_ / "bin/CronSpy").string() + "\" --quiet");
  EXPECT_EQ(cron->ExecutableFile(), (home_ / "bin/CronSpy").string());
  ASSERT_TRUE(Find(found, "Bad LSP"));
  EXPECT_EQ(Find(found, "Bad LSP")->type, kv::kEntryLayeredProvider);
  EXPECT_FALSE(Find(found, "Good LSP"));
  EXPECT_FALSE(Find(others, "Good LSP"));
  EXPECT_FALSE(Find(found, "libfine.so"));
  ASSERT_TRUE(Find(found, "Evil NS"));
  ASSERT_TRUE(Find(found, "libHookMe.so"));
  EXPECT_EQ(Find(found, "libHookMe.so")->shortcutPath, (sys_.path() / "etc/ld.so.preload").string());
  ASSERT_TRUE(Find(found, "evilnss"));
  EXPECT_EQ(Find(found, "evilnss")->command, (sys_.path() / "lib/libnss_evilnss.so.2").string());
  EXPECT_EQ(Find(found, "evilnss")->type, kv::kEntryNameSpace);
  // The other list holds the harmless entries.
  bool tool = false, otherTool = false, gone = false;
  // This walks the whole other list, not Mine(), since "/bin/true" is under neither the root nor
  // /opt.
  for (const auto& e : other) {
    tool |= e.name == "Tool" && e.command == "/bin/true " && !e.ProgramMissing();
    otherTool |= e.registryName == "Other Tool" && e.machineWide;
    gone |= e.name == "Gone" && e.command == "/nonexistent/CronSpy " && e.ProgramMissing() && e.machineWide;
  }
  EXPECT_TRUE(tool);
  EXPECT_TRUE(otherTool);
  EXPECT_TRUE(gone);
  EXPECT_FALSE(Find(found, "Gone"));
  // Shortcuts: Gone, Tool and Hidden. Providers are counted separately from entries; spyware and
  // entries must match the lists' sizes exactly.
  EXPECT_EQ(counts[kv::kCountShortcuts], 3);
  EXPECT_EQ(counts[kv::kCountRunValues], 4);  // two values, the unit, the @reboot line
  EXPECT_EQ(counts[kv::kCountProviders], 4);
  EXPECT_GE(counts[kv::kCountProcesses], 2);
  EXPECT_EQ(counts[kv::kCountSpyware], static_cast<int>(spyware.Size()));
  EXPECT_EQ(counts[kv::kCountEntries], static_cast<int>(spyware.Size() + other.Size()));
  // The log's first line is the spyware heading with its count, each entry is written as its
  // ToLine(), and the other heading starts on a line of its own.
  std::ifstream log(kv::DataFolder() / "scan.log");
  std::string first;
  std::getline(log, first);
  EXPECT_EQ(first, "Spyware detected (" + std::to_string(spyware.Size()) + " entries):");
  std::string all((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(all.find(agent->ToLine() + "\n"), std::string::npos);
  EXPECT_NE(all.find("\nOther auto-startup applications detected (" + std::to_string(other.Size()) + " entries):\n"),
            std::string::npos);

  // A Run value naming the running program: it appears once, from the Run value.
  SetRun(RegistryHive::CurrentUser, "SpyAgent", "\"" + spy_.string() + "\" 30");
  CScanEntryList spyware2, other2;
  // This scan passes false, and the expectation after it shows that an earlier scan.log is removed
  // rather than left behind.
  ASSERT_TRUE(db_->Scan(spyware2, other2, counts, false));
  auto found2 = Mine(spyware2, sys_.path());
  std::vector<CScanEntry> agents;
  for (const auto& e : found2)
    if (e.name == "Spy Agent") agents.push_back(e);
  ASSERT_EQ(agents.size(), 1u);
  // The single entry now comes from the CurrentUser Run value, so it carries that value's name and
  // is not machine-wide.
  EXPECT_EQ(agents[0].registryName, "SpyAgent");
  EXPECT_FALSE(agents[0].machineWide);
  EXPECT_FALSE(fs::exists(kv::DataFolder() / "scan.log"));
}

TEST_F(SpywareScanTest, IgnoredAndExcludedEntries) {
  // The exclusion pattern moves a matching entry to the other list, while "ignoreme" under
  // -ignore- drops the entry outright. Both files are named SpyAgent, so without these rules both
  // would count as spyware.
  WriteDatabase(std::string(kDatabase) + "-exclusions-|\\trusted\\||\r\n");
  Write(home_ / "Trusted/SpyAgent", "");
  Write(home_ / "IgnoreMe/SpyAgent", "");
  SetRun(RegistryHive::CurrentUser, "Trusted", "\"" + (home_ / "Trusted/SpyAgent").string() + "\"");
  SetRun(RegistryHive::CurrentUser, "Ignored", "\"" + (home_ / "IgnoreMe/SpyAgent").string() + "\"");
  CScanEntryList spyware, other;
  kv::ScanCounts counts{};
  ASSERT_TRUE(db_->Scan(spyware, other, counts, false));
  auto found = Mine(spyware, sys_.path());
  auto others = Mine(other, sys_.path());
  EXPECT_TRUE(found.empty());
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].registryName, "Trusted");
  // The ignored value is still counted as a Run value even though it yields no entry.
  EXPECT_EQ(counts[kv::kCountRunValues], 2);
}

// The scan cannot write its log in a data folder this user may not write: no full
// rights. As root, the folder is mounted read-only in a private mount namespace.
TEST(SpywareScanRightsTest, ReadOnlyDataFolderMeansNoFullRights) {
  // The child makes its own mount namespace and marks / private so the bind mounts do not reach
  // the host. It binds the data folder onto itself and remounts it read-only. Any failure exits
  // with 77, which the parent turns into a skip. _exit leaves the child without running gtest's
  // exit handlers.
  if (kvtest::IsChild()) {
    fs::path data = kv::DataFolder();
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, data.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      _exit(77);
    CSpywareDatabase db(data);
    db.Settings() = kv::ScanSettings{};
    CScanEntryList spyware, other;
    kv::ScanCounts counts{};
    bool full = db.Scan(spyware, other, counts, true);
    // The child succeeds only when the scan reports no full rights and the database was still read
    // from the read-only folder.
    _exit(!full && db.Version() == 3 ? 0 : 1);
  }
  kvtest::KvRootScope root;
  WriteDatabase(kDatabase);
  // Root ignores permission bits, so a read-only folder for root needs the mount namespace. The
  // child is this same test, run under the same KV_ROOT and waited on for up to 30 seconds.
  if (::geteuid() == 0) {
    int rc = kvtest::WaitChild(kvtest::SpawnSelf("SpywareScanRightsTest.*", {{"KV_ROOT", root.str()}}),
                               std::chrono::seconds(30));
    if (rc == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(rc, 0);
  } else {
    // Owner write is removed but read and search stay, so the database can still be read. All
    // rights are restored afterwards so the writable check and cleanup work.
    fs::permissions(kv::DataFolder(), fs::perms::owner_read | fs::perms::owner_exec);
    CSpywareDatabase db(kv::DataFolder());
    db.Settings() = kv::ScanSettings{};
    CScanEntryList spyware, other;
    kv::ScanCounts counts{};
    EXPECT_FALSE(db.Scan(spyware, other, counts, true));
    fs::permissions(kv::DataFolder(), fs::perms::owner_all);
  }
  // Writable again: full rights.
  CSpywareDatabase db(kv::DataFolder());
  db.Settings() = kv::ScanSettings{};
  CScanEntryList spyware, other;
  kv::ScanCounts counts{};
  // The same default settings on a writable folder must report full rights again.
  EXPECT_TRUE(db.Scan(spyware, other, counts, true));
}

}  // namespace
