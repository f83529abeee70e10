// Installing, uninstalling and repairing on the registry stand-in: the real tuner, the
// real Winsock catalog, the parental-control store, the desktop entries, and a real
// stand-in proxy process where another copy keeps its proxy.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "KvUi/settings/CModel.h"
#include "KvUi/settings/DesktopEntries.h"
#include "KvUi/settings/InstallParts.h"
#include "KvUi/settings/ShellProxyControl.h"
#include "KvUi/settings/lsp/LayeredProviderInstaller.h"
#include "KvUi/settings/tuner/Tuner.h"
#include "common/Md5Hex.h"
#include "common/PControlStore.h"
#include "platform/Process.h"
#include "platform/RegistryKey.h"
#include "tests/settings/ModelFakes.h"
#include "tests/settings/RegistryDump.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::RegistryHive;
using kv::RegistryKey;
using kvtest::ScopedEnv;

// Product key: used under LocalMachine for the install's values and under CurrentUser for the
// user's State.
const std::string kProduct = "SOFTWARE\\tolvenmarkgate_accel";
const std::string kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\tolvenmarkgate Accelerator";
const std::string kSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Dumps keys into entries of the form "HIVE\\path : value" as well as entries for the keys
// themselves, both of which Dump filters.
void DumpKey(RegistryHive hive, const std::string& path, const std::string& tag, kvtest::RegistryDump& out) {
  kvtest::DumpRegistryKey(hive, path, tag, out);
}

// Both hives, without what an uninstall keeps: the status, the pop-up choice, the
// mail check's switch, the parental-control store, the firewall lists, and the Winsock
// catalog's stored form (compared by its entries instead).
std::map<std::string, std::string> Dump() {
  // Entries are dropped when their lowercased text contains a lowercased kept part anywhere. So
  // "HKCU\\" plus the product path removes that key with all its subkeys and values, and
  // "\\FirewallPolicy" matches at any depth.
  std::map<std::string, std::string> all, kept;
  DumpKey(RegistryHive::LocalMachine, "", "HKLM\\", all);
  DumpKey(RegistryHive::CurrentUser, "", "HKCU\\", all);
  const std::vector<std::string> keptParts = {
      "HKLM\\" + kProduct + " : Status", "HKLM\\" + kProduct + " : KillPopupsSelected", "HKCU\\" + kProduct,
      "HKLM\\" + kProduct + "\\Av",
      "HKLM\\" + kProduct + "\\PCS2", "\\FirewallPolicy", "\\WinSock2\\Parameters\\Protocol_Catalog9"};
  auto lower = [](std::string t) {
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  for (const auto& [k, v] : all) {
    bool keep = true;
    for (const auto& part : keptParts) {
      if (lower(k).find(lower(part)) != std::string::npos) keep = false;
    }
    // Only the key's own entry is dropped, by exact match; its other values are still compared
    // unless a kept part names them.
    if (lower(k) == lower("HKLM\\" + kProduct)) keep = false;  // the key itself stays, made by the install
    // A value the tuner adds when it was absent and leaves (the browser's own default).
    if (k == "HKCU\\" + kSettingsKey + " : DnsCacheEnabled") keep = false;
    if (keep) kept[k] = v;
  }
  return kept;
}

std::vector<std::string> Diff(const kvtest::RegistryDump& a, const kvtest::RegistryDump& b) {
  return kvtest::DiffDumps(a, b);
}

std::string Str(RegistryHive hive, const std::string& path, const std::string& name) {
  auto key = RegistryKey::Open(hive, path);
  if (!key.ok()) return "<no key>";
  auto v = key->GetString(name);
  return v.ok() ? *v : "<none>";
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The layered entries and chains of the catalog, as "name [links]" lines in order.
std::vector<std::string> Catalog() {
  std::vector<WSAPROTOCOL_INFOW> all;
  EXPECT_TRUE(kv::EnumProviders(all));
  std::vector<std::string> out;
  for (const auto& e : all) {
    std::string line = kvcatalog::Narrow(e.szProtocol, WSAPROTOCOL_LEN + 1) + " [";
    // Bounded by both the entry's ChainLen and the array size, so a ChainLen that is too large
    // reads no further than ChainEntries.
    for (int i = 0; i < e.ProtocolChain.ChainLen && i < MAX_PROTOCOL_CHAIN; ++i) {
      line += (i ? " " : "") + std::to_string(e.ProtocolChain.ChainEntries[i]);
    }
    out.push_back(line + "]");
  }
  return out;
}

// Gives -1 when the program cannot start, does not exit within 20 seconds, or has no exit code;
// otherwise it gives the program's own exit code.
int RunSeed() {
  kv::ProcessStart start;
  start.program = KV_BINARY_DIR "/bin/kvseedwin";
  auto p = kv::Process::Start(start);
  if (!p.ok() || p->Wait(20s) != kv::WaitResult::kExited) return -1;
  return p->ExitCode().value_or(-1);
}

// Records every digest asked for. It accepts only an exact match, so an empty answer refuses any
// stored digest.
class FakePwd : public kv::IParentalControlPwd {
 public:
  bool Ask(const std::string& digest) override {
    asked.push_back(digest);
    return answer == digest;
  }
  std::string answer;
  std::vector<std::string> asked;
};

// An installed tree below the test's root: bin/ for the programs, lib/ with the
// provider, the Winsock stand-in and their platform library.
fs::path MakeInstall(const fs::path& top) {
  // Symlinks the built libraries, so the tree uses the current build; the returned bin folder's
  // parent holds lib.
  fs::create_directories(top / "bin");
  fs::create_directories(top / "lib");
  for (const char* lib : {"libKvlsp.so", "libkvws2.so", "libkvws2core.so", "libkvws2solo.so", "libkvplatform.so"}) {
    fs::create_symlink(fs::path(KV_BINARY_DIR) / "lib" / lib, top / "lib" / lib);
  }
  return top / "bin";
}

class InstallServiceTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so root exists before config takes its path.
  // XDG_CONFIG_HOME then places the desktop entries under this test's root, and KV_DESKTOP_TARGETS
  // 6 asks for both entries checked below.
  InstallServiceTest()
      : config("XDG_CONFIG_HOME", (root.path() / "config").string()),
        targets("KV_DESKTOP_TARGETS", "6"),
        app(log),
        fakeTuner(log),
        proxy(log),
        model(&app) {
    bin = MakeInstall(root.path() / "inst");
    kv::SetProviderOrderLibraries(bin.parent_path() / "lib" / "libkvws2.so", bin.parent_path() / "lib" / "libSpOrder.so");
    // The whole installation in one process, as in a private installation.
    model.SetInstallParts(kv::kBothParts);
    model.SetTuner(&fakeTuner);
    model.SetProxyControl(&proxy);
    model.SetParentalControlPwd(&pwd);
    model.SetProgramFolder(bin);
    model.SetDataFolder(root.path() / "data");
    model.SetProxyExitWait(200ms);
    // The default command line for each InstallService call. Tests set their own line before
    // uninstalling, because the password gate depends on it.
    app.commandLine = "/RegServer /INSTALL ";
  }
  // Clears the library paths the constructor, and CommandLinesOfTheSystemEntries, set for the
  // provider order.
  ~InstallServiceTest() override { kv::SetProviderOrderLibraries({}, {}); }

  // Exact match against a whole recorded call name such as "tuner.Apply".
  bool Has(const std::string& call) const { return std::find(log.begin(), log.end(), call) != log.end(); }

  // A parental-control store: enabled for everybody, with the password "secret".
  void MakeStore(bool enabled, const std::string& password) {
    // Writes a current-scheme store. The password is kept as its MD5 hex, and an empty password
    // stays empty rather than becoming the digest of "".
    kv::PControlStore store("tolvenmarkgate_accel", kv::PcsScheme::kCurrent);
    kv::PControlData data;
    data.Enabled = enabled ? 1 : 0;
    data.Password = password.empty() ? "" : kv::Md5Hex(password);
    data.AllUsers.Dirty = 1;
    data.AllUsers.Sites.push_back({"blocked.example", 1, 1, 0});
    ASSERT_TRUE(store.Save(data));
  }

  kvtest::KvRootScope root;
  ScopedEnv config;
  ScopedEnv targets;
  kvtest::CallLog log;
  kvtest::FakeApp app;
  kvtest::FakeTuner fakeTuner;
  kvtest::FakeProxy proxy;
  FakePwd pwd;
  kv::CModel model;
  fs::path bin;
};

// The keys a Windows system always has, that the install writes below.
void SeedSystemKeys() {
  // Only creates the keys. A failed ASSERT here returns from this helper alone, not from the
  // calling test.
  for (const char* path : {"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                           "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                           "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters",
                           "SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters"}) {
    ASSERT_TRUE(RegistryKey::Create(RegistryHive::LocalMachine, path).ok());
  }
}

// Removes a blocked site behind the store's back.
void TamperWithStore() {
  // Deletes one site's subtree directly. DeleteTree, like SetDword below, gives a result that is
  // false when the call succeeds, and afterwards the store must fail its own check.
  ASSERT_FALSE(RegistryKey::DeleteTree(RegistryHive::LocalMachine,
                                       kProduct + "\\PCS2\\Users\\AllUsers\\Sites\\1\\blocked.example"));
  ASSERT_FALSE(kv::PControlStore("tolvenmarkgate_accel", kv::PcsScheme::kCurrent).IsIntact());
}

TEST_F(InstallServiceTest, GoldenInstallAndUninstall) {
  // The seeding program must succeed before anything is dumped, so the baseline includes the
  // system's Winsock catalog.
  ASSERT_EQ(RunSeed(), 0);
  SeedSystemKeys();
  kv::Tuner tuner;
  model.SetTuner(&tuner);
  // Written before the baseline snapshot, so the uninstall must leave this value, and the diff
  // would show it if it did not.
  RegistryKey::Create(RegistryHive::LocalMachine, kProduct)->SetString("InstallDirectory", bin.string());
  const auto before = Dump();
  const auto catalogBefore = Catalog();

  ASSERT_TRUE(model.InstallService());
  EXPECT_EQ(Str(RegistryHive::LocalMachine, kProduct, "Status"), "Ok");
  EXPECT_EQ(Str(RegistryHive::CurrentUser, kProduct, "State"), "Enabled");
  EXPECT_EQ(*RegistryKey::Open(RegistryHive::LocalMachine, kProduct)->GetDword("KillPopupsSelected"), 1u);
  // The mail check is on for a fresh install; a choice made before stays.
  EXPECT_EQ(*RegistryKey::Open(RegistryHive::LocalMachine, kProduct + "\\Av")->GetDword("POP3"), 1u);
  EXPECT_EQ(Str(RegistryHive::LocalMachine, kRun, "KvClient.exe"), (bin / "KvUi").string() + " /Automation");
  EXPECT_EQ(Str(RegistryHive::LocalMachine, kUninstall, "DisplayName"), "tolvenmarkgate Accelerator (Uninstall)");
  EXPECT_EQ(Str(RegistryHive::LocalMachine, kUninstall, "UninstallString"), (bin / "KvUi").string() + " /uninstall /kvui");
  EXPECT_EQ(Str(RegistryHive::CurrentUser, kSettingsKey, "ProxyServer"), "http=127.0.0.1:6198");
  EXPECT_TRUE(kv::PControlStore("tolvenmarkgate_accel", kv::PcsScheme::kCurrent).IsIntact());
  auto installed = Catalog();
  ASSERT_EQ(installed.size(), 9u);  // chains over TCP and UDP, IPv4 and IPv6; the bases; the layered entry
  EXPECT_EQ(installed[0].rfind("KvLSP Tcpip [TCP/IP] [", 0), 0u) << installed[0];
  EXPECT_TRUE(model.IsBound());
  EXPECT_TRUE(model.IsActive());
  // The desktop entries asked for by DesktopTargets 0x2 and 0x4.
  EXPECT_EQ(ReadFile(kv::PreloadEntryPath()),
            "LD_PRELOAD=" + (bin.parent_path() / "lib" / "libkvws2.so").string() + "\n");
  EXPECT_NE(ReadFile(kv::AutostartEntryPath()).find("\nExec=" + (bin / "KvUi").string() + " /Automation\n"),
            std::string::npos);
  EXPECT_EQ(kv::PreloadEntryPath(), root.path() / "config/environment.d/61-tolvenmarkgate_accel-preload.conf");
  EXPECT_EQ(kv::AutostartEntryPath(), root.path() / "config/autostart/tolvenmarkgate_accel.desktop");
  EXPECT_TRUE(Has("app.AddTrayIcon"));

  app.commandLine = "/UNREGSERVER /UNINSTALL";
  // A data file that the uninstall must remove along with the registry state.
  std::ofstream(root.path() / "data" / "Cfg.cfg") << "x";
  ASSERT_TRUE(model.UninstallService());
  EXPECT_TRUE(pwd.asked.empty());
  // Apart from the parts Dump leaves out, the registry must match the pre-install snapshot
  // exactly.
  EXPECT_EQ(Diff(before, Dump()), std::vector<std::string>{});
  EXPECT_EQ(Catalog(), catalogBefore);
  EXPECT_EQ(Str(RegistryHive::LocalMachine, kProduct, "InstallDirectory"), bin.string());
  EXPECT_FALSE(fs::exists(kv::PreloadEntryPath()));
  EXPECT_FALSE(fs::exists(kv::AutostartEntryPath()));
  EXPECT_FALSE(fs::exists(root.path() / "data" / "Cfg.cfg"));
  EXPECT_TRUE(Has("app.RemoveTrayIcon"));
  EXPECT_TRUE(kv::PControlStore("tolvenmarkgate_accel", kv::PcsScheme::kCurrent).IsIntact());
}

TEST_F(InstallServiceTest, DisabledInstallAndFailedBrowserConfiguration) {
  struct Case {
    const char* name;
    const char* commandLine;
    bool applies;
    bool result;
    const char* state;
    bool provider;
  } const cases[] = {
      {"enabled", "/RegServer /INSTALL ", true, true, "Enabled", true},
      {"DISABLE", "/RegServer /INSTALL /DISABLE", true, true, "Disabled", true},
      {"browsers not configured", "/RegServer /INSTALL ", false, false, "Disabled", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a fresh root, so registry and store start empty. bin still points into the
    // fixture's tree.
    kvtest::KvRootScope scope;
    RegistryKey::Create(RegistryHive::LocalMachine, kProduct)->SetDword("AdsRemoval", 1);
    SeedSystemKeys();
    kvtest::CallLog calls;
    kvtest::FakeApp a(calls);
    kvtest::FakeTuner t(calls);
    t.applyResult = c.applies;
    kv::CModel m(&a);
    m.SetInstallParts(kv::kBothParts);
    m.SetTuner(&t);
    m.SetProgramFolder(bin);
    m.SetDataFolder(scope.path() / "data");
    a.commandLine = c.commandLine;
    // With the tuner failing, InstallService reports failure, yet the checks below show that
    // Status, the Run and Uninstall entries, and the tray icon are still written.
    EXPECT_EQ(m.InstallService(), c.result);
    EXPECT_EQ(Str(RegistryHive::LocalMachine, kProduct, "Status"), "Ok");
    EXPECT_EQ(Str(RegistryHive::CurrentUser, kProduct, "State"), c.state);
    EXPECT_NE(Str(RegistryHive::LocalMachine, kRun, "KvClient.exe"), "<none>");
    EXPECT_NE(Str(RegistryHive::LocalMachine, kUninstall, "UninstallString"), "<no key>");
    EXPECT_EQ(*RegistryKey::Open(RegistryHive::LocalMachine, kProduct)->GetDword("KillPopupsSelected"), 1u);
    EXPECT_TRUE(RegistryKey::Open(RegistryHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\SharedAccess").ok());
    // The layered provider is installed only when the browsers were configured.
    EXPECT_EQ(kv::IsLayeredProviderInstalled(), c.provider);
    auto seen = [&](const char* call) { return std::find(calls.begin(), calls.end(), call) != calls.end(); };
    // /DISABLE skips applying the tuner while still setting State to Disabled.
    EXPECT_EQ(seen("tuner.Apply"), std::string(c.commandLine).find("DISABLE") == std::string::npos);
    // ScriptErrors is called only after a successful enabled install.
    EXPECT_EQ(seen("tuner.ScriptErrors"), c.result && std::string(c.name) == "enabled");
    EXPECT_TRUE(seen("app.AddTrayIcon"));
  }
}

TEST_F(InstallServiceTest, CommandLinesOfTheSystemEntries) {
  struct Case {
    const char* folder;
    bool quoted;
  } const cases[] = {{"plain", false}, {"with blank", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    kvtest::KvRootScope scope;
    // "with blank" puts a space in the program path, which must then be quoted in all three
    // entries.
    fs::path b = MakeInstall(scope.path() / c.folder);
    model.SetProgramFolder(b);
    kv::SetProviderOrderLibraries(b.parent_path() / "lib" / "libkvws2.so", "");
    ASSERT_TRUE(model.InstallService());
    const std::string program = (b / "KvUi").string();
    const std::string shown = c.quoted ? "\"" + program + "\"" : program;
    EXPECT_EQ(Str(RegistryHive::LocalMachine, kRun, "KvClient.exe"), shown + " /Automation");
    EXPECT_EQ(Str(RegistryHive::LocalMachine, kUninstall, "UninstallString"), shown + " /uninstall /kvui");
    EXPECT_NE(ReadFile(kv::AutostartEntryPath()).find("\nExec=" + shown + " /Automation\n"), std::string::npos);
    // Uninstalls so that the install of the next case starts from an uninstalled state.
    ASSERT_TRUE(model.UninstallService());
  }
  // The Exec quoting of the desktop entry format.
  EXPECT_EQ(kv::QuoteDesktopExecArgument("/opt/a b/KvUi"), "\"/opt/a b/KvUi\"");
  EXPECT_EQ(kv::QuoteDesktopExecArgument("/opt/$x\"`\\/KvUi"), "\"/opt/\\$x\\\"\\`\\\\/KvUi\"");
  // A percent sign is doubled rather than escaped with a backslash.
  EXPECT_EQ(kv::QuoteDesktopExecArgument("/opt/100%/KvUi"), "\"/opt/100%%/KvUi\"");
  // A library path the environment.d syntax would expand or split is refused.
  EXPECT_FALSE(kv::WritePreloadEntry("/opt/a b/libkvws2.so"));
  EXPECT_FALSE(kv::WritePreloadEntry("/opt/$HOME/libkvws2.so"));
  EXPECT_FALSE(kv::WritePreloadEntry("relative/libkvws2.so"));
  // The refusals wrote no file, and the earlier installs' entry is gone after their uninstalls.
  EXPECT_FALSE(fs::exists(kv::PreloadEntryPath()));
}

TEST_F(InstallServiceTest, NoDesktopEntriesUnlessAskedFor) {
  // Overrides the fixture's 6 for this test only.
  ScopedEnv none("KV_DESKTOP_TARGETS", "0");
  // A mail-check choice of 0 made before the install must survive it.
  ASSERT_FALSE(RegistryKey::Create(RegistryHive::LocalMachine, kProduct + "\\Av")->SetDword("POP3", 0));
  ASSERT_TRUE(model.InstallService());
  EXPECT_EQ(*RegistryKey::Open(RegistryHive::LocalMachine, kProduct + "\\Av")->GetDword("POP3"), 0u);
  EXPECT_FALSE(fs::exists(kv::PreloadEntryPath()));
  EXPECT_FALSE(fs::exists(kv::AutostartEntryPath()));
  // The layered provider does not depend on the desktop entries.
  EXPECT_TRUE(kv::IsLayeredProviderInstalled());
}

TEST_F(InstallServiceTest, UninstallPasswordGate) {
  struct Case {
    const char* name;
    bool store, enabled, tampered;
    const char* password;
    const char* commandLine;
    bool forced;
    bool wired;
    const char* answer;
    bool asked, result;
  } const cases[] = {
      {"no store", false, false, false, "", "/uninstall /kvui", false, true, "", false, true},
      {"right password", true, true, false, "secret", "/uninstall /kvui", false, true, "secret", true, true},
      {"wrong password", true, true, false, "secret", "/uninstall /kvui", false, true, "guess", true, false},
      {"tampered store, wrong password", true, true, true, "secret", "/uninstall /kvui", false, true, "guess", true, false},
      {"tampered store, right password", true, true, true, "secret", "/UNINSTALL /KVUI", false, true, "secret", true, true},
      {"no password stored", true, true, false, "", "/uninstall /kvui", false, true, "", false, true},
      {"parental control off", true, false, false, "secret", "/uninstall /kvui", false, true, "", false, true},
      {"not from the uninstall entry", true, true, false, "secret", "/UNREGSERVER", false, true, "", false, true},
      {"repair", true, true, false, "secret", "/uninstall /kvui", true, true, "", false, true},
      {"no prompt to ask with", true, true, false, "secret", "/uninstall /kvui", false, false, "", false, false},
  };
  // The prompt is asked only when an enabled store holds a password, the line is the uninstall
  // entry's (matched in any case), and the call is not forced. A tampered store still asks, and a
  // wrong answer or a missing prompt refuses the uninstall.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope scope;
    ScopedEnv cfg("XDG_CONFIG_HOME", (scope.path() / "config").string());
    app.commandLine = "/RegServer /INSTALL ";
    model.SetProgramFolder(bin);
    ASSERT_TRUE(model.InstallService());
    if (c.store) MakeStore(c.enabled, c.password);
    if (c.tampered) TamperWithStore();
    pwd.asked.clear();
    // The prompt answers with the digest of the answer text, or with "" when the case gives none.
    pwd.answer = c.answer[0] ? kv::Md5Hex(std::string(c.answer)) : "";
    model.SetParentalControlPwd(c.wired ? &pwd : nullptr);
    app.commandLine = c.commandLine;
    model.SetForced(c.forced);
    const auto before = Dump();
    const auto catalog = Catalog();
    EXPECT_EQ(model.UninstallService(), c.result);
    // Resets forced before the next case, because the fixture's model is shared across cases.
    model.SetForced(false);
    EXPECT_EQ(pwd.asked.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      // The prompt receives the stored digest, that is, the MD5 of the password the store was made
      // with.
      EXPECT_EQ(pwd.asked[0], kv::Md5Hex(std::string(c.password)));
    }
    // A refused uninstall changes nothing: the registry, the catalog and the preload entry stay as
    // they were.
    if (!c.result) {
      EXPECT_EQ(Diff(before, Dump()), std::vector<std::string>{});
      EXPECT_EQ(Catalog(), catalog);
      EXPECT_TRUE(fs::exists(kv::PreloadEntryPath()));
    } else {
      EXPECT_EQ(Str(RegistryHive::LocalMachine, kRun, "KvClient.exe"), "<none>");
    }
    // Reconnects the prompt after a case that ran without one.
    model.SetParentalControlPwd(&pwd);
  }
}

TEST_F(InstallServiceTest, InstallKeepsAnExistingStoreAndConvertsAnOlderOne) {
  MakeStore(true, "secret");
  ASSERT_TRUE(model.InstallService());
  kv::PControlStore store("tolvenmarkgate_accel", kv::PcsScheme::kCurrent);
  kv::PControlData data;
  // Reads the store back as the current account sees it.
  store.LoadCurrentUser(data, kv::CurrentAccountName());
  EXPECT_EQ(data.Password, kv::Md5Hex(std::string("secret")));
  EXPECT_EQ(data.Enabled, 1);
  ASSERT_EQ(data.AllUsers.Sites.size(), 1u);
  EXPECT_TRUE(store.IsIntact());

  // A store that fails its test is left exactly as it is, not re-stamped.
  TamperWithStore();
  std::map<std::string, std::string> pcs, after;
  DumpKey(RegistryHive::LocalMachine, kProduct + "\\PCS2", "", pcs);
  ASSERT_TRUE(model.InstallService());
  DumpKey(RegistryHive::LocalMachine, kProduct + "\\PCS2", "", after);
  EXPECT_EQ(after, pcs);

  // An older "PCS" store is converted and removed.
  ASSERT_FALSE(RegistryKey::DeleteTree(RegistryHive::LocalMachine, kProduct + "\\PCS2"));
  {
    kv::PControlStore old("tolvenmarkgate_accel", kv::PcsScheme::kOld);
    kv::PControlData o;
    o.Enabled = 1;
    o.Password = kv::Md5Hex(std::string("older"));
    o.AllUsers.Dirty = 1;
    o.AllUsers.Sites.push_back({"old.example", 0, 0, 0});
    ASSERT_TRUE(old.Save(o));
    ASSERT_TRUE(kv::PControlStore::OldStorePresent("tolvenmarkgate_accel"));
  }
  // The install converts the older store into the current one and deletes the older key.
  ASSERT_TRUE(model.InstallService());
  EXPECT_FALSE(kv::PControlStore::OldStorePresent("tolvenmarkgate_accel"));
  EXPECT_FALSE(RegistryKey::Open(RegistryHive::LocalMachine, kProduct + "\\PCS").ok());
  kv::PControlData converted;
  store.LoadCurrentUser(converted, kv::CurrentAccountName());
  EXPECT_EQ(converted.Password, kv::Md5Hex(std::string("older")));
  ASSERT_EQ(converted.AllUsers.Sites.size(), 1u);
  EXPECT_EQ(converted.AllUsers.Sites[0].Host, "old.example");
  EXPECT_TRUE(store.IsIntact());
}

TEST_F(InstallServiceTest, ReinstallKeepsDirectoryStoreAndProvider) {
  ASSERT_TRUE(model.InstallService());
  // Changed after the install, so the check at 852 shows the repair keeps the value rather than
  // rewriting it.
  RegistryKey::Open(RegistryHive::LocalMachine, kProduct)->SetString("InstallDirectory", "/opt/kept");
  MakeStore(true, "secret");
  std::map<std::string, std::string> pcs;
  DumpKey(RegistryHive::LocalMachine, kProduct + "\\PCS2", "", pcs);
  const auto catalog = Catalog();
  app.commandLine = "/uninstall /kvui";  // the gate is not asked in a repair
  log.clear();
  // A running proxy and another active copy: an uninstall would keep the proxy (see
  // OtherActiveCopyKeepsItsProxy), but the repair still sends SetExit.
  proxy.running = true;
  app.activeInstances = 1;  // a repair stops the proxy even so

  ASSERT_TRUE(model.ReinstallService());
  EXPECT_TRUE(pwd.asked.empty());
  // ReinstallService leaves the model not forced once it returns.
  EXPECT_FALSE(model.IsForced());
  EXPECT_TRUE(Has("proxy.SetExit"));
  EXPECT_EQ(Str(RegistryHive::LocalMachine, kProduct, "InstallDirectory"), "/opt/kept");
  // Compares the full lines, so the same entries must come back with the same ids in the same
  // order.
  EXPECT_EQ(Catalog(), catalog);  // the same entries, ids and order
  EXPECT_TRUE(fs::exists(kv::PreloadEntryPath()));
  EXPECT_NE(Str(RegistryHive::LocalMachine, kRun, "KvClient.exe"), "<none>");
  // The store's content stays; only its save stamp is renewed.
  std::map<std::string, std::string> after;
  DumpKey(RegistryHive::LocalMachine, kProduct + "\\PCS2", "", after);
  // The same value names must exist, so the loop below compares only their contents.
  ASSERT_EQ(after.size(), pcs.size());
  size_t changed = 0;
  for (const auto& [k, v] : pcs) changed += after[k] != v;
  EXPECT_LE(changed, 3u);  // LastSaved, Code, Theta
  EXPECT_TRUE(kv::PControlStore("tolvenmarkgate_accel", kv::PcsScheme::kCurrent).IsIntact());
}

// Another user's copy is active: its proxy (a real stand-in process) keeps running
// while this user's browsers are restored.
TEST_F(InstallServiceTest, OtherActiveCopyKeepsItsProxy) {
  ASSERT_EQ(RunSeed(), 0);
  ScopedEnv mode("KV_FAKE_PROXY", "0");
  // The proxy program is copied in as KvClient, so ProxyControl starts it as a real process that
  // the test can watch.
  fs::copy_file(KV_BINARY_DIR "/bin/kvfakeproxy", bin / "KvClient");
  kv::ProxyControl control(bin);
  kv::ShellProxyControl proxyControl(control);
  kv::Tuner tuner;
  model.SetTuner(&tuner);
  model.SetProxyControl(&proxyControl);
  ASSERT_TRUE(model.InstallService());
  ASSERT_TRUE(model.StartProxy());
  // The pid of the process the control started; it is kept to check the process later.
  const int pid = proxyControl.HeldProcessId();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Str(RegistryHive::CurrentUser, kSettingsKey, "ProxyServer"), "http=127.0.0.1:6198");

  app.activeInstances = 1;
  app.commandLine = "/UNREGSERVER /UNINSTALL";
  ASSERT_TRUE(model.UninstallService());
  EXPECT_TRUE(control.IsRunning());
  // Signal 0 sends nothing and only checks that the process still exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  // This user's browser settings are restored even though the proxy keeps running.
  EXPECT_NE(Str(RegistryHive::CurrentUser, kSettingsKey, "ProxyServer"), "http=127.0.0.1:6198");

  // Alone, the uninstall ends it.
  app.activeInstances = 0;
  // With no other active copy, the same uninstall stops the proxy. The process ends
  // asynchronously, hence the wait.
  ASSERT_TRUE(model.UninstallService());
  EXPECT_TRUE(kvtest::WaitUntil([&] { return !control.IsRunning(); }, 10s));
}

}  // namespace

namespace {

// Root's part and the desktop user's part of one installation and removal: each takes
// only its own steps, and together they make the whole.
TEST_F(InstallServiceTest, EachPartTakesOnlyItsOwnSteps) {
  SeedSystemKeys();
  // Root's part alone: machine keys and provider chains, with no tuner, tray icon, user key or
  // autostart entry.
  model.SetInstallParts(kv::kMachinePart);
  ASSERT_TRUE(model.InstallService());
  EXPECT_EQ(Str(RegistryHive::LocalMachine, kProduct, "Status"), "Ok");
  EXPECT_NE(Str(RegistryHive::LocalMachine, kRun, "KvClient.exe"), "<none>");
  EXPECT_NE(Str(RegistryHive::LocalMachine, kUninstall, "UninstallString"), "<no key>");
  EXPECT_TRUE(kv::ProviderChainsLead(bin));
  EXPECT_FALSE(Has("tuner.Apply"));
  EXPECT_FALSE(Has("app.AddTrayIcon"));
  EXPECT_EQ(Str(RegistryHive::CurrentUser, kProduct, "State"), "<no key>");
  EXPECT_FALSE(fs::exists(kv::AutostartEntryPath()));

  // The user's part adds the browser settings, the tray icon, the user's State and both desktop
  // entries.
  model.SetInstallParts(kv::kUserPart);
  ASSERT_TRUE(model.InstallService());
  EXPECT_TRUE(Has("tuner.Apply"));
  EXPECT_TRUE(Has("app.AddTrayIcon"));
  EXPECT_EQ(Str(RegistryHive::CurrentUser, kProduct, "State"), "Enabled");
  EXPECT_TRUE(fs::exists(kv::AutostartEntryPath()));
  EXPECT_TRUE(fs::exists(kv::PreloadEntryPath()));

  // The user's part of the removal leaves the machine's entries to root's part.
  app.commandLine = "/UNREGSERVER /UNINSTALL";
  // The user's removal undoes only the user's steps; the provider and the Run entry stay until
  // root's part removes them.
  ASSERT_TRUE(model.UninstallService());
  EXPECT_TRUE(Has("tuner.Restore"));
  EXPECT_FALSE(fs::exists(kv::AutostartEntryPath()));
  EXPECT_TRUE(kv::IsLayeredProviderInstalled());
  EXPECT_NE(Str(RegistryHive::LocalMachine, kRun, "KvClient.exe"), "<none>");
  model.SetInstallParts(kv::kMachinePart);
  ASSERT_TRUE(model.UninstallService());
  EXPECT_FALSE(kv::IsLayeredProviderInstalled());
  EXPECT_EQ(Str(RegistryHive::LocalMachine, kRun, "KvClient.exe"), "<none>");
  EXPECT_EQ(Str(RegistryHive::LocalMachine, kUninstall, "UninstallString"), "<no key>");
}

// A catalog left by another installation (its base entries naming a library that is
// gone, its provider entry naming another folder) serves this installation afterwards:
// base entries name this libkvws2.so and our chains lead the order.
TEST_F(InstallServiceTest, ACatalogOfAnotherInstallationIsTakenOver) {
  // A second tree whose provider takes over the catalog first.
  const fs::path other = MakeInstall(root.path() / "other");
  ASSERT_TRUE(kv::InstallLayeredProvider(other, false));
  ASSERT_TRUE(kv::ProviderChainsLead(other));
  // Points the base entries at a library under a folder that does not exist; 0 means the call
  // succeeded. After this the other tree's chains no longer lead.
  ASSERT_EQ(kvcatalog::RepointBaseEntries((root.path() / "gone" / "libkvws2.so").string()), 0);
  EXPECT_FALSE(kv::ProviderChainsLead(other));

  ASSERT_TRUE(model.InstallService());
  EXPECT_TRUE(kv::ProviderChainsLead(bin));
  EXPECT_EQ(kv::ProviderLibraryOfCatalog(), bin.parent_path() / "lib" / "libKvlsp.so");
  std::vector<WSAPROTOCOL_INFOW> all;
  ASSERT_TRUE(kv::EnumProviders(all));
  for (const auto& e : all) {
    // Only base entries name the base library; layered entries and chains are skipped.
    if (e.ProtocolChain.ChainLen != BASE_PROTOCOL) continue;
    WCHAR path[MAX_PATH]{};
    // The length is counted in WCHARs and tells the call how large the buffer is; a result of 0
    // means success.
    int length = MAX_PATH, err = 0;
    ASSERT_EQ(WSCGetProviderPath(&e.ProviderId, path, &length, &err), 0);
    EXPECT_EQ(kvcatalog::Narrow(path, MAX_PATH), (bin.parent_path() / "lib" / "libkvws2.so").string());
  }

  // Removing it leaves the catalog of a fresh machine.
  app.commandLine = "/UNREGSERVER /UNINSTALL";
  ASSERT_TRUE(model.UninstallService());
  // A fresh machine has no stored catalog, so the PackedCatalogItems value must be gone after the
  // uninstall.
  EXPECT_FALSE(RegistryKey::Open(RegistryHive::LocalMachine,
                                 "SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters\\Protocol_Catalog9")
                   ->GetValue("PackedCatalogItems")
                   .ok());
}

}  // namespace
