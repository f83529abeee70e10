/*
 * Exercises CModel against the recording fakes and a test root: each test seeds registry values,
 * drives a model operation, then checks the logged collaborator calls and the values written back.
 * The fixture connects a model to the fakes and creates an empty KvClient file in an install bin
 * folder as the proxy program. It also pins the proxy ports through environment variables.
 * Table-driven tests open a fresh KvRootScope and build a fresh model for each row, so every row
 * starts from an empty root. One test reruns itself as a child under an unprivileged user, and the
 * last test covers the free helpers for folders and error texts.
 */
#include "KvUi/settings/CModel.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/NetSocket.h"
#include "platform/RegistryKey.h"
#include "platform/UserPorts.h"
#include "tests/settings/ModelFakes.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/support/TestSupport.h"

namespace {

using kv::RegistryHive;
using kv::RegistryKey;
using kvtest::CallLog;
namespace fs = std::filesystem;

// The product's key path, used under LocalMachine for the machine Status and the settings, and
// under CurrentUser for the user's State.
const std::string kKey = "SOFTWARE\\tolvenmarkgate_accel";
// The browser context-menu entry. In the shown cases it exists only while ImageLoss is 2 or more,
// and Disable removes it.
const std::string kMenuExt = "Software\\Microsoft\\Internet Explorer\\MenuExt\\Show with Full Quality";

// Creates the key or opens an existing one, and dereferences the result directly.
RegistryKey Make(RegistryHive hive, const std::string& path) { return *RegistryKey::Create(hive, path); }
// A key counts as present when opening it succeeds.
bool KeyExists(RegistryHive hive, const std::string& path) { return RegistryKey::Open(hive, path).ok(); }

class ModelTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so log exists before the fakes take references to it,
  // and app exists before the model keeps its address. The empty KvClient file matters because
  // StartProxy gives false once that file is removed.
  ModelTest() : app(log), tuner(log), proxy(log), model(&app) {
    model.SetTuner(&tuner);
    model.SetProxyControl(&proxy);
    bin = root.path() / "install" / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "KvClient");
    model.SetProgramFolder(bin);
    model.SetDataFolder(root.path() / "data");
  }

  // The machine status and this user's state; empty leaves a value out.
  void Install(const std::string& status, const std::string& state) {
    auto machine = Make(RegistryHive::LocalMachine, kKey);
    if (!status.empty()) machine.SetString("Status", status);
    auto user = Make(RegistryHive::CurrentUser, kKey);
    if (!state.empty()) user.SetString("State", state);
  }

  // Returns the calls so far and leaves the log empty, so each check sees only the calls made
  // since the previous Take.
  std::vector<std::string> Take() { return std::exchange(log, {}); }

  // The proxy's ports come from the environment here: the machine's own ports and who
  // holds them make no difference to these tests.
  kvtest::ScopedEnv proxyPort{"KV_PROXY_PORT", "40001"};
  kvtest::ScopedEnv passThroughPort{"KV_PASSTHROUGH_PORT", "40002"};
  kvtest::KvRootScope root;
  std::filesystem::path bin;
  CallLog log;
  kvtest::FakeApp app;
  kvtest::FakeTuner tuner;
  kvtest::FakeProxy proxy;
  kv::CModel model;
};

TEST_F(ModelTest, LoadFromRegistryBindsAndSetsTheActiveFlag) {
  // Columns are the machine Status, the user State, whether LoadFromRegistry reports the model
  // bound, the resulting active flag, and the app calls made. In these rows only "Ok" and
  // "Installed" bind. Unbound models stay active unless State reads "Disabled" in any letter case.
  // Bound models also need an ok or enabled State, so an empty State leaves them inactive.
  struct Case {
    const char* status;
    const char* state;
    bool bound;
    bool active;
    std::vector<std::string> calls;
  } const cases[] = {
      {"", "Ok", false, true, {}},
      {"Not installed", "Enabled", false, true, {}},
      {"NOT INSTALLED", "Disabled", false, false, {}},
      {"Ok", "OK", true, true, {"app.AddTrayIcon"}},
      {"Installed", "enabled", true, true, {"app.AddTrayIcon", "app.RefreshTrayIcon", "app.SetInstanceActive(1)"}},
      // Bound: the flag starts opposite to "Enabled", so the reload tells the application.
      {"Ok", "Disabled", true, false, {"app.AddTrayIcon", "app.RefreshTrayIcon", "app.SetInstanceActive(0)"}},
      {"Ok", "", true, false, {"app.AddTrayIcon", "app.RefreshTrayIcon", "app.SetInstanceActive(0)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + "/" + c.state);
    // Each row gets its own root and its own model m rather than the fixture's, so registry values
    // never carry over between rows.
    kvtest::KvRootScope scope;
    Install(c.status, c.state);
    kv::CModel m(&app);
    // Cleared after construction, so only the calls made by LoadFromRegistry are compared.
    log.clear();
    EXPECT_EQ(m.LoadFromRegistry(), c.bound);
    EXPECT_EQ(m.IsActive(), c.active);
    EXPECT_EQ(log, c.calls);
    // The key path is the same whether or not the model bound.
    EXPECT_EQ(m.GetKeyPath(), kKey);
  }
}

TEST_F(ModelTest, ReloadStatusOnlyWhileBoundAndTellsOnlyChanges) {
  Install("", "Ok");
  model.LoadFromRegistry();
  Make(RegistryHive::CurrentUser, kKey).SetString("State", "Disabled");
  model.ReloadStatus();  // unbound: ignored
  EXPECT_TRUE(model.IsActive());

  // Rebinds with State "Disabled", then flips State to "ok". The reload reports the change once: a
  // tray refresh, then SetInstanceActive(1).
  Install("Ok", "Disabled");
  model.LoadFromRegistry();
  Take();
  Make(RegistryHive::CurrentUser, kKey).SetString("State", "ok");
  model.ReloadStatus();
  EXPECT_TRUE(model.IsActive());
  EXPECT_EQ(Take(), (CallLog{"app.RefreshTrayIcon", "app.SetInstanceActive(1)"}));
  // A second reload with State unchanged logs nothing, because only a changed active flag is
  // reported.
  model.ReloadStatus();
  EXPECT_TRUE(Take().empty());
  EXPECT_TRUE(model.IsStatusOk());
}

TEST_F(ModelTest, ViewsAndPagesAreRefreshedByRule) {
  // Views are told apart by template id. The status view is refreshed by status, speed, pop-up and
  // record changes, the adblock view only by pop-up counts, and the other view only by
  // NotifyRecordsExcept.
  kvtest::FakeView status(log, 104, "status"), adblock(log, 141, "adblock"), other(log, 999, "other");
  kvtest::FakePage p1(log, "p1"), p2(log, "p2", false);
  model.AddView(&status);
  model.AddView(&status);  // listed once
  model.AddView(&adblock);
  model.AddView(&other);
  model.AddPage(&p1);
  model.AddPage(&p2);

  // The steps share one model and run in order, so each depends on the earlier ones. The repeated
  // SetSpeed(3000) is a no-op only because the step before set 3000. Three tray refreshes come
  // from three distinct views, since the second AddView of status added nothing.
  struct Step {
    const char* name;
    std::function<void()> act;
    CallLog calls;
  } const steps[] = {
      {"status views: tray once per listed view", [&] { model.ReloadStatusViews(); },
       {"status.Refresh", "app.RefreshTrayIcon", "app.RefreshTrayIcon", "app.RefreshTrayIcon"}},
      {"speed change with detailed status", [&] { model.SetSpeed(3000); }, {"app.RefreshTrayIcon", "status.Refresh"}},
      {"same speed: nothing", [&] { model.SetSpeed(3000); }, {}},
      {"speed change without detailed status",
       [&] {
         // With DetailedStatus off, the speed change below no longer refreshes the tray, but it
         // still refreshes the status view.
         model.settings.DetailedStatus = 0;
         model.SetSpeed(0);
       },
       {"status.Refresh"}},
      {"pop-up counted", [&] { model.CountSuppressedPopup(5); }, {"status.Refresh", "adblock.Refresh"}},
      {"pop-up counter reset", [&] { model.CountSuppressedPopup(-1); }, {"status.Refresh", "adblock.Refresh"}},
      {"pages but one", [&] { model.UpdatePagesExcept(&p1); }, {"p2.RefreshFromModel"}},
      {"records but one view", [&] { model.NotifyRecordsExcept(&adblock); },
       {"app.RefreshTrayIcon", "status.Refresh", "other.Refresh"}},
      {"status texts of pages with a window", [&] { model.ClearStatusTexts(); }, {"p1.SetStatusText()"}},
  };
  // The Take before each action discards earlier calls, so each step compares only its own.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Take();
    s.act();
    EXPECT_EQ(Take(), s.calls);
  }
  // After the -1 step, two more counts give the text "2", not the sum 12 of their arguments.
  model.CountSuppressedPopup(5);
  model.CountSuppressedPopup(7);
  EXPECT_EQ(model.GetSuppressedPopupText(), "2");
  model.RemoveView(&status);
  model.RemovePage(&p1);
  Take();
  // With status removed, only the two remaining views are listed, hence two tray refreshes and no
  // view refresh.
  model.ReloadStatusViews();
  EXPECT_EQ(Take(), (CallLog{"app.RefreshTrayIcon", "app.RefreshTrayIcon"}));
  // p1 was removed and p2 has no window, so no page gets a status text.
  model.ClearStatusTexts();
  EXPECT_TRUE(Take().empty());
}

TEST_F(ModelTest, ApplySettingsImageLossCrossingsAndNotices) {
  Install("Ok", "Enabled");
  model.LoadFromRegistry();
  model.settings.Save(kKey, kv::kMachineRoot);
  kvtest::FakePage caller(log, "caller"), other(log, "other");
  model.AddPage(&caller);
  model.AddPage(&other);
  // The rows run in sequence on one model, so "changes" compares each ImageLoss with the previous
  // row's value. For example, going from 1 to 3 creates the menu entry and sends the notices.
  struct Case {
    int32_t imageLoss;
    bool menuEntry;
  } const cases[] = {{1, false}, {3, true}, {2, true}, {0, false}, {4, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.imageLoss);
    // Only the sixth field, image loss, varies between rows.
    kv::MainPageValues v{1, 1, 1, 0, 0, c.imageLoss};
    bool changes = c.imageLoss != model.settings.ImageLoss;
    Take();
    model.ApplySettings(&caller, &v);
    EXPECT_EQ(KeyExists(RegistryHive::CurrentUser, kMenuExt), c.menuEntry);
    // A change refreshes every page except the caller, then notifies the tuner, the instance and
    // the proxy. An unchanged value logs nothing, although it is still saved, as the next check
    // shows.
    if (changes)
      EXPECT_EQ(Take(), (CallLog{"other.RefreshFromModel", "tuner.ScriptErrors", "app.TouchInstance",
                                 "proxy.ParametersChanged"}));
    else
      EXPECT_TRUE(Take().empty());
    EXPECT_EQ(*RegistryKey::Open(RegistryHive::LocalMachine, kKey)->GetDword("ImageLoss"),
              static_cast<uint32_t>(c.imageLoss));
  }
  auto entry = *RegistryKey::Open(RegistryHive::CurrentUser, kMenuExt);
  EXPECT_EQ(*entry.GetString(""), "res://" + (bin / "KvrlnBrsrCtrl.dll").string().replace(
                                                  (bin / "KvrlnBrsrCtrl.dll").string().rfind("KvrlnBrsrCtrl.dll"),
                                                  17, "libKvrlnBrsrCtrl.so") +
                                      "/IDR_HTML2");
  EXPECT_EQ(*entry.GetDword("contexts"), 2u);
}

TEST_F(ModelTest, SettersSaveOnlyWhenInstalledAndNotifyByTheTable) {
  struct Case {
    const char* name;
    bool installed;
    std::function<void(kv::CModel&)> set;
    CallLog calls;
    std::function<void()> check;
  };
  // Returns nullopt when either the key or the value is missing, so a row can assert that nothing
  // was written.
  auto dword = [](const std::string& sub, const char* name) -> std::optional<uint32_t> {
    auto key = RegistryKey::Open(RegistryHive::LocalMachine, kKey + sub);
    if (!key.ok() || !key->GetDword(name).ok()) return std::nullopt;
    return *key->GetDword(name);
  };
  const Case cases[] = {
      {"advanced: mail only saved, no notice", true,
       [](kv::CModel& m) {
         kv::AdvancedPageValues v{3, 1, 1, 0};
         m.SetAdvancedOptions(nullptr, &v);
       },
       {},
       [&] {
         // The first AdvancedPageValues field, 3, is written to three values under the \Adv
         // subkey.
         EXPECT_EQ(*dword("\\Adv", "110"), 3u);
         EXPECT_EQ(*dword("\\Adv", "143"), 3u);
         EXPECT_EQ(*dword("\\Adv", "25"), 1u);
       }},
      {"advanced: FTP switched on while active", true,
       [](kv::CModel& m) {
         kv::AdvancedPageValues v{0, 0, 0, 1};
         m.SetAdvancedOptions(nullptr, &v);
       },
       {"tuner.FtpProxy(1)", "app.TouchInstance", "proxy.ParametersChanged"},
       [&] {
         // The FTP row also sets "Use PASV" to "yes", which works because each row creates the
         // user's Ftp key beforehand.
         EXPECT_EQ(*RegistryKey::Open(RegistryHive::CurrentUser, "Software\\Microsoft\\Ftp")->GetString("Use PASV"),
                   "yes");
       }},
      {"privacy", true,
       [](kv::CModel& m) {
         kv::PrivacyPageValues v{0, 1};
         m.SetPrivacyOptions(nullptr, &v);
       },
       {"app.TouchInstance", "proxy.ParametersChanged"}, [&] { EXPECT_EQ(*dword("\\Spyware", "TLog"), 1u); }},
      {"ad blocking with pop-ups killed", true,
       [](kv::CModel& m) {
         kv::AdBlockPageValues v{1, 2, 1, 99, 1};
         m.SetAdBlockOptions(nullptr, &v);
       },
       {"tuner.ScriptErrors", "app.TouchInstance", "proxy.ParametersChanged"},
       [&] {
         EXPECT_EQ(*dword("", "Aggressiveness"), 99u);
         EXPECT_EQ(*dword("", "PopupAggress"), 2u);
       }},
      {"scanner: saved without notice", true,
       [](kv::CModel& m) {
         kv::SpywarePageValues v{1, 30, 0};
         m.SetSpywareOptions(nullptr, &v);
       },
       {}, [&] { EXPECT_EQ(*dword("\\Spyware", "PeriodicScan"), 30u); }},
      {"not installed: nothing saved", false,
       [](kv::CModel& m) {
         kv::PrivacyPageValues v{0, 1};
         m.SetPrivacyOptions(nullptr, &v);
       },
       {}, [&] { EXPECT_FALSE(dword("\\Spyware", "TLog")); }},
  };
  // Each row builds its own root and model but reuses the fixture's fakes. That is why
  // proxy.running is reset here and the log is cleared after loading.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope scope;
    Install(c.installed ? "Ok" : "", "Enabled");
    Make(RegistryHive::CurrentUser, "Software\\Microsoft\\Ftp");
    kv::CModel m(&app);
    m.SetTuner(&tuner);
    m.SetProxyControl(&proxy);
    proxy.running = true;
    m.LoadFromRegistry();
    log.clear();
    c.set(m);
    EXPECT_EQ(log, c.calls);
    c.check();
  }
}

TEST_F(ModelTest, PopupChoices) {
  // The name gives the choice. Choice 0 always switches pop-up killing off. Choices 1 and 3 set it
  // on or off only when no earlier choice was recorded, otherwise they keep the current value.
  // Choice 2 copies AdsRemoval. For example, "1 again keeps" leaves KillPopups at 0 and sends no
  // notice.
  struct Case {
    const char* name;
    bool selectedBefore;
    int32_t killBefore, ads;
    int choice;
    int32_t killAfter;
  } const cases[] = {
      {"0 always off", true, 1, 1, 0, 0},       {"1 first time on", false, 0, 0, 1, 1},
      {"1 again keeps", true, 0, 0, 1, 0},      {"2 follows ad removal", false, 1, 0, 2, 0},
      {"2 with ads on", false, 0, 1, 2, 1},     {"3 first time off", false, 1, 1, 3, 0},
      {"3 again keeps", true, 1, 1, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope scope;
    Install("Ok", "Enabled");
    if (c.selectedBefore) Make(RegistryHive::LocalMachine, kKey).SetDword("KillPopupsSelected", 1);
    kv::CModel m(&app);
    m.SetProxyControl(&proxy);
    m.SetTuner(&tuner);
    m.LoadFromRegistry();
    m.settings.KillPopups = c.killBefore;
    m.settings.AdsRemoval = c.ads;
    log.clear();
    m.ApplyKillPopupsChoice(c.choice);
    EXPECT_EQ(m.settings.KillPopups, c.killAfter);
    EXPECT_EQ(m.GetKillPopupsChoice(), c.choice);
    auto key = *RegistryKey::Open(RegistryHive::LocalMachine, kKey);
    EXPECT_EQ(*key.GetDword("KillPopups"), static_cast<uint32_t>(c.killAfter));
    // KillPopupsSelected is written for any nonzero choice and is kept once present.
    EXPECT_EQ(key.GetDword("KillPopupsSelected").ok(), c.selectedBefore || c.choice != 0);
    bool told = std::find(log.begin(), log.end(), "proxy.ParametersChanged") != log.end();
    // The proxy is told only when KillPopups actually changed.
    EXPECT_EQ(told, c.killBefore != c.killAfter);
  }
}

TEST_F(ModelTest, EnableAndDisable) {
  Install("Ok", "Disabled");
  Make(RegistryHive::CurrentUser, "Software\\Microsoft\\Ftp");
  // ImageLoss 3 makes a successful Enable create the menu entry.
  model.settings.ImageLoss = 3;
  Take();
  // A failed browser configuration leaves the product off and the status text as it was.
  tuner.applyResult = false;
  EXPECT_FALSE(model.Enable());
  EXPECT_FALSE(model.IsActive());
  EXPECT_EQ(*RegistryKey::Open(RegistryHive::CurrentUser, kKey)->GetString("State"), "Disabled");
  // No proxy is started when the browser configuration fails.
  EXPECT_EQ(std::count(log.begin(), log.end(), "proxy.Start KvClient"), 0);

  tuner.applyResult = true;
  // Written to the machine key for Enable to pick up; AccelerateFtp 1 is what produces the
  // FtpProxy(1) call.
  Make(RegistryHive::LocalMachine, kKey).SetDword("ImageLoss", 3);
  Make(RegistryHive::LocalMachine, kKey).SetDword("AccelerateFtp", 1);
  Take();
  EXPECT_TRUE(model.Enable());
  EXPECT_TRUE(model.IsActive());
  EXPECT_EQ(*RegistryKey::Open(RegistryHive::CurrentUser, kKey)->GetString("State"), "Enabled");
  EXPECT_TRUE(KeyExists(RegistryHive::CurrentUser, kMenuExt));
  CallLog calls = Take();
  // Only the presence of each call is checked, not the order.
  for (const char* call : {"tuner.Prepare", "tuner.Apply", "tuner.FtpProxy(1)", "tuner.ClearProfileCache",
                           "tuner.ScriptErrors", "app.SetInstanceActive(1)", "proxy.Start KvClient"})
    EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;

  model.Disable();
  EXPECT_FALSE(model.IsActive());
  EXPECT_EQ(*RegistryKey::Open(RegistryHive::CurrentUser, kKey)->GetString("State"), "Disabled");
  EXPECT_FALSE(KeyExists(RegistryHive::CurrentUser, kMenuExt));
  calls = Take();
  // Disable signals the proxy first, before restoring the browsers.
  EXPECT_EQ(calls.front(), "proxy.SetExit");
  for (const char* call : {"tuner.Restore", "tuner.ClearUserName", "app.SetInstanceActive(0)"})
    EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
}

TEST_F(ModelTest, StopAndRestartRules) {
  Install("Ok", "Enabled");
  model.LoadFromRegistry();
  // With another copy active and neither force nor the forced flag set, StopProxy signals nothing
  // and returns true. Otherwise it signals exit and waits. It returns false when the proxy ignores
  // the exit and the wait times out, and also when the wait is interrupted, even if only a foreign
  // proxy ran.
  struct Case {
    const char* name;
    int activeInstances;
    bool force, forcedFlag;
    bool running, foreign, ends;
    kv::ProxyWaitResult wait;
    bool result;
    CallLog calls;
  } const cases[] = {
      {"another copy active: nothing signalled", 1, false, false, true, false, true, kv::ProxyWaitResult::kEnded, true,
       {}},
      {"forced flag overrides", 1, false, true, true, false, true, kv::ProxyWaitResult::kEnded, true,
       {"proxy.SetExit", "proxy.Wait"}},
      {"stops", 0, false, false, true, false, true, kv::ProxyWaitResult::kEnded, true,
       {"proxy.SetExit", "proxy.Wait"}},
      {"stubborn proxy", 0, true, false, true, false, false, kv::ProxyWaitResult::kTimedOut, false,
       {"proxy.SetExit", "proxy.Wait"}},
      {"quit request", 0, true, false, false, true, true, kv::ProxyWaitResult::kInterrupted, false,
       {"proxy.SetExit", "proxy.Wait"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.activeInstances = c.activeInstances;
    model.SetForced(c.forcedFlag);
    proxy.running = c.running;
    proxy.heldPid = c.running ? 1 : 0;
    proxy.foreignRunning = c.foreign;
    proxy.endsOnExit = c.ends;
    proxy.waitResult = c.wait;
    log.clear();
    EXPECT_EQ(model.StopProxy(c.force), c.result);
    // Only proxy entries are compared, so app calls made along the way do not affect the rows.
    CallLog calls;
    for (auto& l : log)
      if (l.rfind("proxy.", 0) == 0) calls.push_back(l);
    EXPECT_EQ(calls, c.calls);
  }
  // Restart without a held process stops the proxy an earlier copy started first.
  model.SetForced(false);
  app.activeInstances = 0;
  proxy.running = false;
  proxy.heldPid = 0;
  proxy.foreignRunning = true;
  proxy.endsOnExit = true;
  proxy.waitResult = kv::ProxyWaitResult::kEnded;
  log.clear();
  // With no held process but a foreign one running, a restart first stops that one, then starts
  // KvClient and publishes the instance state.
  EXPECT_TRUE(model.RestartProxy());
  EXPECT_EQ(log, (CallLog{"proxy.SetExit", "proxy.Wait", "proxy.Start KvClient", "app.PublishInstanceState"}));
  // ... and a stubborn one gives false and starts nothing.
  proxy.running = false;
  proxy.heldPid = 0;
  proxy.foreignRunning = true;
  proxy.endsOnExit = false;
  proxy.waitResult = kv::ProxyWaitResult::kTimedOut;
  log.clear();
  EXPECT_FALSE(model.RestartProxy());
  EXPECT_EQ(log, (CallLog{"proxy.SetExit", "proxy.Wait"}));
  // Another listed copy serves; an inactive model does not restart.
  app.otherListed = true;
  // With another copy listed, both calls report true; the log is not checked here.
  EXPECT_TRUE(model.RestartProxy());
  EXPECT_TRUE(model.StartProxy());
  app.otherListed = false;
  // Switching the model off through a reload makes a restart give false.
  Make(RegistryHive::CurrentUser, kKey).SetString("State", "Disabled");
  model.ReloadStatus();
  EXPECT_FALSE(model.RestartProxy());
  // No program: no start.
  std::filesystem::remove(bin / "KvClient");
  proxy.foreignRunning = false;
  // With KvClient gone and no proxy running, there is nothing to start.
  EXPECT_FALSE(model.StartProxy());
}

TEST_F(ModelTest, BrowserAndSystemEntries) {
  // Two control sets and one that is not one.
  for (const char* set : {"ControlSet001", "controlset002", "Select"}) Make(RegistryHive::LocalMachine, std::string("SYSTEM\\") + set);
  kv::SetFirewallExceptions(bin);
  const std::string program = (bin / "KvClient").string();
  for (const char* set : {"ControlSet001", "controlset002"}) {
    SCOPED_TRACE(set);
    std::string base = std::string("SYSTEM\\") + set + "\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\StandardProfile";
    auto apps = RegistryKey::Open(RegistryHive::LocalMachine, base + "\\AuthorizedApplications\\List");
    ASSERT_TRUE(apps.ok());
    EXPECT_EQ(*apps->GetString(program), program + ":*:Enabled:tolvenmarkgate Accelerator");
    auto ports = RegistryKey::Open(RegistryHive::LocalMachine, base + "\\GloballyOpenPorts\\List");
    ASSERT_TRUE(ports.ok());
    // The three open ports are listed in this order, each enabled for all addresses.
    EXPECT_EQ(*ports->ValueNames(), (std::vector<std::string>{"6198:TCP", "3126:TCP", "3128:TCP"}));
    EXPECT_EQ(*ports->GetString("3128:TCP"), "3128:TCP:*:Enabled:tolvenmarkgate Accelerator");
  }
  EXPECT_FALSE(KeyExists(RegistryHive::LocalMachine, "SYSTEM\\Select\\Services"));

  const std::string button =
      "Software\\Microsoft\\Internet Explorer\\Extensions\\{4BFC4235-AA61-424B-B4ED-DFD95C76426A}";
  // Registers the toolbar button under a fixed extension key with the given icon and text; false
  // deletes that key.
  kv::RegisterIEButton(true, "/icons/k.ico", "Kv");
  auto key = RegistryKey::Open(RegistryHive::LocalMachine, button);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key->ValueNames(),
            (std::vector<std::string>{"ButtonText", "clsid", "ClsidExtension", "Default Visible", "HotIcon", "Icon"}));
  EXPECT_EQ(*key->GetString("ClsidExtension"), "{EF6B5EA3-1D0A-4DEC-A58F-295CF211C210}");
  EXPECT_EQ(*key->GetString("HotIcon"), "/icons/k.ico");
  kv::RegisterIEButton(false, "", "");
  EXPECT_FALSE(KeyExists(RegistryHive::LocalMachine, button));

  // "Use PASV" only where the key exists.
  kv::SetFtpPassiveMode(true, nullptr);
  EXPECT_FALSE(KeyExists(RegistryHive::CurrentUser, "Software\\Microsoft\\Ftp"));
  Make(RegistryHive::CurrentUser, "Software\\Microsoft\\Ftp");
  // Turning passive mode off writes "no" and tells the tuner FtpProxy(0).
  kv::SetFtpPassiveMode(false, &tuner);
  EXPECT_EQ(*RegistryKey::Open(RegistryHive::CurrentUser, "Software\\Microsoft\\Ftp")->GetString("Use PASV"), "no");
  EXPECT_EQ(log.back(), "tuner.FtpProxy(0)");
}

TEST_F(ModelTest, BrowserAddinPresence) {
  struct Case {
    const char* version;
    bool file;
    bool present;
  } const cases[] = {{"5.00.3700.1000", true, true}, {"5.0", false, false}, {"6.0.2900", true, false}, {"", true, false}};
  // In these rows the add-in counts as present only with a version-5 string and the library in
  // bin; version 6 or a missing version gives false even with the file present.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto ie = Make(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Internet Explorer");
    if (*c.version) ie.SetString("Version", c.version); else ie.DeleteValue("Version");
    // Removing and recreating the file in each row keeps an earlier row's file from leaking into
    // the next.
    fs::remove(bin / "libKvrlnBrsrCtrl.so");
    if (c.file) std::ofstream(bin / "libKvrlnBrsrCtrl.so");
    EXPECT_EQ(model.IsBrowserAddinPresent(), c.present);
  }
}

// A user whose browsers were pointed at the proxy before each user had ports of their
// own (an upgrade): when another user holds the configured pair, the proxy's start takes
// the user's own pair and the browsers follow it; a user who has the product switched
// off gets the pair alone. Runs as an ordinary user (a child that gave up root).
TEST(ModelOwnPorts, APairThatMovesTakesTheBrowsersAlong) {
  if (kvtest::IsChild()) {
    // Supplementary groups and the group ids are dropped before the user id, because after
    // setresuid the process may no longer change them.
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
    // KV_ROOT points the child's registry and files at the directory the parent made writable. The
    // port variables are unset so the ports come from the registry.
    const fs::path dir = std::getenv("KVTEST_DIR");
    ::setenv("KV_ROOT", dir.c_str(), 1);
    ::unsetenv("KV_PROXY_PORT");
    ::unsetenv("KV_PASSTHROUGH_PORT");
    // The configured pair, whose proxy port the parent holds as root, which makes it unusable for
    // this user.
    const kv::PortPair configured{static_cast<uint16_t>(std::stoul(std::getenv("KVTEST_PROXY"))),
                                  static_cast<uint16_t>(std::stoul(std::getenv("KVTEST_PASS")))};
    auto machine = Make(RegistryHive::LocalMachine, kKey);
    machine.SetString("Status", "Ok");
    machine.SetDword("ProxyPort", configured.proxy);
    machine.SetDword("PassThroughPort", configured.passThrough);
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin" / "KvClient");
    CallLog log;
    kvtest::FakeApp app(log);
    kvtest::FakeTuner tuner(log);
    kvtest::FakeProxy proxy(log);
    kv::CModel model(&app);
    model.SetTuner(&tuner);
    model.SetProxyControl(&proxy);
    model.SetProgramFolder(dir / "bin");
    struct Case {
      const char* name;
      const char* state;
      CallLog calls;
    } const cases[] = {
        {"enabled: the browsers follow", "Enabled",
         {"app.HandleInstanceNotification", "tuner.Prepare", "tuner.Restore", "tuner.Apply", "tuner.ClearProfileCache",
          "proxy.Start KvClient", "app.PublishInstanceState"}},
        {"switched off: the pair alone", "Disabled",
         {"app.HandleInstanceNotification", "proxy.Start KvClient", "app.PublishInstanceState"}},
    };
    // Each row deletes the user's own port values, so it starts as a user with no pair of its own.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto user = Make(RegistryHive::CurrentUser, kKey);
      user.SetString("State", c.state);
      (void)user.DeleteValue("ProxyPort");
      (void)user.DeleteValue("PassThroughPort");
      model.LoadFromRegistry();
      proxy.running = false;
      proxy.heldPid = 0;
      log.clear();
      EXPECT_TRUE(model.StartProxy());
      EXPECT_EQ(log, c.calls);
      ASSERT_TRUE(kv::UserPorts::Recorded());
      // The recorded pair is the user's own and differs from the held configured port.
      EXPECT_NE(kv::UserPorts::Recorded()->proxy, configured.proxy);
      // The next start finds the pair kept and moves nothing.
      proxy.running = false;
      proxy.heldPid = 0;
      log.clear();
      EXPECT_TRUE(model.StartProxy());
      // The pair is already the user's own, so the browsers are left alone and only the start is
      // logged.
      EXPECT_EQ(log, (CallLog{"app.HandleInstanceNotification", "proxy.Start KvClient", "app.PublishInstanceState"}));
    }
    return;
  }
  // Holding the port as a different user than the child requires root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold a port as another user than the model's";
  kvtest::TempDir dir;
  // Lets the child, running as uid 65534, write into the directory.
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  // Another user (root) holds the configured pair's proxy port.
  auto held = kv::net::OpenListener({kv::net::kLoopbackAddress, 0});
  ASSERT_TRUE(held.ok());
  const uint16_t port = kv::net::LocalEndpoint(*held)->port;
  // Moving 20000 toward the middle keeps the pass-through port within 16 bits; 45000 gives 25000
  // and 12000 gives 32000.
  const uint16_t pass = static_cast<uint16_t>(port < 30000 ? port + 20000 : port - 20000);
  // Reruns only this test in a child process and expects it to exit with 0 within 20 seconds.
  EXPECT_EQ(kvtest::WaitChild(kvtest::SpawnSelf(kvtest::CurrentTestFilter(),
                                                {{"KVTEST_DIR", dir.str()},
                                                 {"KVTEST_PROXY", std::to_string(port)},
                                                 {"KVTEST_PASS", std::to_string(pass)}}),
                              std::chrono::seconds(20)),
            0);
  (void)kv::net::Close(*held);
}

TEST(SystemHelpersTest, FoldersAndErrorTexts) {
  kvtest::KvRootScope root;
  std::string out;
  // The first entry of XDG_CONFIG_DIRS is used with /autostart appended; without the variable the
  // default is /etc/xdg/autostart.
  setenv("XDG_CONFIG_DIRS", "/first/xdg:/second", 1);
  ASSERT_TRUE(kv::GetStartupFolder(out));
  EXPECT_EQ(out, "/first/xdg/autostart");
  unsetenv("XDG_CONFIG_DIRS");
  ASSERT_TRUE(kv::GetStartupFolder(out));
  EXPECT_EQ(out, "/etc/xdg/autostart");
  // With KV_WINDOWS_VERSION set to 98, the per-user XDG_CONFIG_HOME folder is used instead.
  setenv("KV_WINDOWS_VERSION", "98", 1);
  setenv("XDG_CONFIG_HOME", "/home/u/.cfg", 1);
  ASSERT_TRUE(kv::GetStartupFolder(out));
  EXPECT_EQ(out, "/home/u/.cfg/autostart");
  unsetenv("KV_WINDOWS_VERSION");
  unsetenv("XDG_CONFIG_HOME");

  // Defaults to /opt; a ProgramFilesDir registry value overrides it.
  kv::GetProgramFilesFolder(out);
  EXPECT_EQ(out, "/opt");
  Make(RegistryHive::LocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion").SetString("ProgramFilesDir", "/srv/p");
  kv::GetProgramFilesFolder(out);
  EXPECT_EQ(out, "/srv/p");

  char buf[128];
  struct Case {
    uint32_t code;
    const char* text;
  } const cases[] = {
      {2, "The system cannot find the file specified."},
      {0x80080005, "Access is denied."},  // facility 8: the low 16 bits count
      {10061, "WSAECONNREFUSED"},
      {ENOSPC + 0u, strerror(ENOSPC)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The returned count is the text length, compared without relying on a terminator. In the
    // facility-8 row, 0x80080005 masked to 16 bits gives 5, whose text is "Access is denied."
    size_t n = kv::GetSystemErrorText(buf, sizeof buf, c.code);
    EXPECT_EQ(std::string(buf, n), c.text);
  }
  // A 5-byte buffer holds 4 characters plus the terminator, so the text is cut to "The " and the
  // count is 4.
  EXPECT_EQ(kv::GetSystemErrorText(buf, 5, 2), 4u);
  EXPECT_STREQ(buf, "The ");
  EXPECT_FALSE(kv::IsAolOrCompuServeInstalled());
}

}  // namespace
