// The application object in process: the command line's maintenance switches, the
// feature switches, the tray's model and the notification codes that need no other
// process.
#include "KvUi/shell/CUiApp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KvUi/shell/KvrNotifier.h"
#include "KvUi/shell/PendingRenames.h"
#include "common/CUiRegistry.h"
#include "common/MailNoticeQueue.h"
#include "common/RestartExitCode.h"
#include "common/SwapNibbles.h"
#include "platform/Paths.h"
#include "tests/KvUi/RecordingPorts.h"
#include "tests/KvUi/TestPrompts.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using kvtest::TestPrompts;

// The product's key path, where the tests read InstallStatus and State.
const std::string kUiAppKey = std::string("SOFTWARE\\") + kv::ProductId();

// Taking the text by value lets it be nibble-swapped in place. Swapping each byte's nibbles is its
// own inverse, so this one call turns plain text into the stored form.
void WriteCfg(std::string text) {
  kv::SwapNibbles(text.data(), text.size());
  std::ofstream(kv::DataFolder() / "Cfg.cfg", std::ios::binary) << text;
}

class CUiAppTest : public ::testing::Test {
 protected:
  // Every port call logs one line into log_, and the tests compare whole call lists against it.
  CUiAppTest() : ports_([this](const std::string& l) { log_.push_back(l); }) {}

  // The quit hook only records the exit code; -1 means it was never called.
  std::unique_ptr<kv::CUiApp> App() {
    auto app = std::make_unique<kv::CUiApp>(ports_.Ports(), timers_);
    app->SetQuit([this](int code) { quit_code_ = code; });
    return app;
  }
  // A code and value are wrapped in the notifier's UI message, as another process would send them;
  // the handler's return value is passed back.
  int64_t Code(kv::CUiApp& app, int64_t code, int64_t value = 0) {
    return app.OnWindowMessage(kv::WindowMessage{kv::KvrNotifier::UiMessage(), code, value, false});
  }
  size_t Count(const std::string& line) const { return std::count(log_.begin(), log_.end(), line); }

  kvtest::KvRootScope root_;
  Lines log_;
  kvtest::RecordingPorts ports_;
  kv::ManualTimerService timers_;
  int quit_code_ = -1;
};

TEST_F(CUiAppTest, ParseCommandLineTable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool maintain_ok;
    bool restart_pending;  // "w.ini" waits for a restart
    Lines calls;
    bool result;
    bool enable_after_install;
  };
  // The calls are the port lines in log order. A false result means the process stops after the
  // command line, as with every maintenance job here.
  const Case cases[] = {
      // An install job ends after the job; the user interface goes on as a new process.
      {"install", {"/RegServer", "/INSTALL"}, true, false, {"maintain install 1"}, false, true},
      {"install disabled", {"/RegServer", "/INSTALL", "/DISABLE"}, true, false, {"maintain install 1"}, false, false},
      {"install failed", {"/RegServer", "/INSTALL"}, false, false, {"maintain install 1"}, false, true},
      {"install, restart pending", {"/INSTALL", "/SILENT"}, true, true, {"maintain install 1"}, false, true},
      {"quiet uninstall", {"/UNREGSERVER", "/UNINSTALL"}, true, false, {"maintain uninstall 0"}, false, true},
      {"quiet uninstall failed", {"/UNREGSERVER", "/UNINSTALL"}, false, false, {"maintain uninstall 0"}, false, true},
      {"register and enable", {"/RegServer", "/Enable"}, true, false, {}, false, true},
      {"unregister and disable", {"/UnRegServer", "/Disable"}, true, false, {}, false, true},
      {"automation", {"/AUTOMATION"}, true, false, {}, true, true},
      {"automation, mixed case", {"/Automation"}, true, false, {}, true, true},
      {"upgrade", {"/UPGRADE"}, true, false, {}, true, true},
      {"silent", {"/SILENT"}, true, false, {}, true, true},
      {"uninstall from the entry",
       {"/uninstall", "/kvui"},
       true,
       false,
       {"tray add", "maintain uninstall 1", "tray remove"},
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root per case keeps registry values and files from earlier cases out of this one.
    kvtest::KvRootScope scope;
    // A pending-renames file with a [rename] section makes a restart look pending.
    if (c.restart_pending) std::ofstream(kv::PendingRenamesFile()) << "[rename]\n";
    log_.clear();
    ports_.maintain_ok = c.maintain_ok;
    auto app = App();
    app->set_args_for_test(c.args);
    EXPECT_EQ(app->ParseCommandLine(), c.result);
    EXPECT_EQ(log_, c.calls);
    EXPECT_EQ(app->enable_after_install(), c.enable_after_install);
    EXPECT_FALSE(app->is_quiet()) << "the quiet flag is cleared after the uninstall";
    // InstallStatus should be 1 only after an install job whose maintain call succeeded.
    const bool installed = c.maintain_ok && !c.calls.empty() && c.calls[0] == "maintain install 1";
    kv::CUiRegistry key(0);
    uint32_t status = 0;
    if (key.Open(kUiAppKey, false)) {
      // A missing value throws CUiRegException; catching it lets absence read as 0.
      try {
        status = key.GetDword("InstallStatus");
      } catch (const kv::CUiRegException&) {
      }
    }
    EXPECT_EQ(status, installed ? 1u : 0u);
    // A maintenance job that failed says so through the program's exit status.
    const bool job = !c.calls.empty() && c.calls.back().rfind("maintain", 0) == 0;
    const bool uninstall_job = c.calls.size() > 1 && c.calls[1].rfind("maintain", 0) == 0;
    EXPECT_EQ(app->exit_code(), (job || uninstall_job) && !c.maintain_ok ? 1 : 0);
  }
}

// Root's jobs run in the desktop user's session, whose tray holds the user's own icon:
// root's uninstall from the entry (and the model's load) adds none beside it.
TEST_F(CUiAppTest, RootsJobsPutNoIconInTheUsersTray) {
  auto app = App();
  // With the tray not allowed, adding the icon adds nothing, so no tray lines surround the
  // uninstall.
  app->SetTrayAllowed(false);
  app->AddTrayIcon();
  app->set_args_for_test({"/uninstall", "/kvui"});
  log_.clear();
  ports_.maintain_ok = true;
  EXPECT_FALSE(app->ParseCommandLine());
  EXPECT_EQ(log_, Lines{"maintain uninstall 1"});
  EXPECT_FALSE(app->tray_added());
}

TEST_F(CUiAppTest, SilentIsRememberedForTheInstall) {
  auto app = App();
  app->set_args_for_test({"/INSTALL", "/SILENT"});
  (void)app->ParseCommandLine();
  EXPECT_TRUE(app->is_silent());
}

TEST_F(CUiAppTest, IsFeatureEnabledTable) {
  struct Case {
    const char* name;
    const char* cfg;  // nullptr: no file
    std::vector<std::pair<const char*, bool>> want;
  };
  // A value of "x" does not enable a feature. Once a [modules] section exists, a feature it does
  // not list, like Protection, is off.
  const Case cases[] = {
      {"no file: the built-in table",
       nullptr,
       {{"Acceleration", true}, {"accelerationadv", true}, {"ADBLOCK", true}, {"Protection", true},
        {"ParentalControls", false}, {"AntiSpyware", false}, {"Antivirus", false}, {"Unknown", false}}},
      {"no [modules]: the built-in table",
       "[Miscellaneous]\r\nVersion=321\r\n",
       {{"Acceleration", true}, {"Antivirus", false}}},
      {"[modules] decides, names without case",
       "[modules]\r\nAntivirus=1\r\nacceleration=0\r\nAdBlock=x\r\n",
       {{"Antivirus", true}, {"Acceleration", false}, {"AdBlock", false}, {"Protection", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope scope;
    if (c.cfg) WriteCfg(c.cfg);
    auto app = App();
    // The profile is read before any query, so the file written above is the one used.
    app->ReadProfile();
    for (const auto& [feature, on] : c.want) EXPECT_EQ(app->IsFeatureEnabled(feature), on) << feature;
  }
}

TEST_F(CUiAppTest, TrayModelImagesAnimationAndTip) {
  // The scripted answer declines prompt 1134 in case the start asks it.
  TestPrompts prompts("1134 no\n");
  auto app = App();
  ASSERT_TRUE(app->InitInstance({"/AUTOMATION"}));  // adds the tray
  ports_.status_ok = false;
  // A 200-character status forces the tip to be cut; what follows the "tray update 1 " prefix must
  // be exactly kMaxTipChars long.
  ports_.status_text = std::string(200, 's');
  log_.clear();
  app->UpdateTrayIcon();
  ASSERT_FALSE(log_.empty());
  const std::string tip = log_.back().substr(std::string("tray update 1 ").size());
  EXPECT_EQ(tip.size(), kv::TrayModel::kMaxTipChars);
  EXPECT_EQ(tip.substr(0, 24), "accelerator:  Status: ss");

  // -900 twice: one timer; each tick shows the next of the three frames.
  Code(*app, -900);
  Code(*app, -900);
  EXPECT_EQ(timers_.StartCount(kv::CUiApp::kAnimationTimer), 1);
  log_.clear();
  // Four periods give four frames, starting at image 3 and wrapping from 4 back to 2.
  timers_.Advance(4 * kv::CUiApp::kAnimationPeriod);
  Lines images;
  for (const auto& l : log_) images.push_back(l.substr(0, 13));
  EXPECT_EQ(images, (Lines{"tray update 3", "tray update 4", "tray update 2", "tray update 3"}));
  // -901 stops the animation timer.
  Code(*app, -901);
  EXPECT_FALSE(timers_.IsRunning(kv::CUiApp::kAnimationTimer));
  // With the animation stopped and the product active, the tray shows image 0.
  ports_.active = true;
  log_.clear();
  app->UpdateTrayIcon();
  EXPECT_EQ(log_.back().substr(0, 13), "tray update 0");
  // The instance is shut down so the tray icon it added is released.
  app->ExitInstance();
}

TEST_F(CUiAppTest, TrayMenu) {
  // The addresses in the profile are only text here; the icon is read from the menuicon/icon file
  // written below.
  WriteCfg("[Interaction]\r\nMenuText=Visit us\r\nMenuURL=http://example.invalid/\r\nMenuIcon=http://x.invalid/m.ico\r\n");
  fs::create_directories(kv::DataFolder() / "menuicon");
  std::ofstream(kv::DataFolder() / "menuicon" / "icon") << "icon";
  auto app = App();
  ports_.active = true;
  auto menu = app->BuildTrayMenu();
  ASSERT_GE(menu.size(), 3u);
  // The extra item comes first and is the default; a separator with id 0 follows it.
  EXPECT_EQ(menu[0].id, kv::CUiApp::kMenuExtra);
  EXPECT_TRUE(menu[0].is_default);
  EXPECT_EQ(menu[0].icon_file, (kv::DataFolder() / "menuicon" / "icon").string());
  EXPECT_EQ(menu[1].id, 0);
  auto find = [&](int id) { return *std::find_if(menu.begin(), menu.end(), [id](auto& i) { return i.id == id; }); };
  // With the product active, Enable is greyed, Disable is usable, and no Install item appears.
  EXPECT_FALSE(find(kv::CUiApp::kMenuEnable).enabled);
  EXPECT_TRUE(find(kv::CUiApp::kMenuDisable).enabled);
  EXPECT_EQ(std::count_if(menu.begin(), menu.end(), [](auto& i) { return i.id == kv::CUiApp::kMenuInstall; }), 0);
}

TEST_F(CUiAppTest, TheMenuIconIsOnlyTheFileTheProxyStoredForIt) {
  struct Case {
    const char* value;
    bool address;  // the proxy downloads it to menuicon/icon
  };
  const Case cases[] = {{"http://h.invalid/../escape.ico", true}, {"/etc/passwd", true}, {"sub/../../x.ico", true},
                        {"http://h.invalid/w.ini", true},         {"w.ini", false},      {"", false}};
  // Each value is tried with and without a stored icon; the configured value itself never becomes
  // the path.
  for (const bool stored : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.value) + (stored ? ", icon stored" : ""));
      kvtest::KvRootScope scope;
      fs::create_directories(kv::DataFolder() / "menuicon");
      // w.ini and x.ico exist in the data folder, so a value that reached them would find a real
      // file; "w.ini" still yields an empty path.
      std::ofstream(kv::DataFolder() / "w.ini") << "[rename]\n";
      std::ofstream(kv::DataFolder() / "x.ico") << "icon";
      if (stored) std::ofstream(kv::DataFolder() / "menuicon" / "icon") << "icon";
      WriteCfg(std::string("[Interaction]\r\nMenuIcon=") + c.value + "\r\n");
      auto app = App();
      app->ReadProfile();
      app->LoadMenuIcon();
      EXPECT_EQ(app->menu_icon_path(), stored && c.address ? (kv::DataFolder() / "menuicon" / "icon").string() : "");
    }
  }
}

TEST_F(CUiAppTest, ParentalGateOfProductOffAndRepair) {
  struct Case {
    const char* name;
    bool applies;
    bool password_ok;
    bool acts;
  };
  const Case cases[] = {
      {"no parental control", false, false, true},
      {"password passed", true, true, true},
      {"password refused", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ports_.parental_applies = c.applies;
    ports_.password_ok = c.password_ok;
    auto app = App();
    log_.clear();
    // -201 turns the product off and -102 with value 3 repairs it. When parental control applies,
    // each asks for the password once, hence two password lines.
    Code(*app, -201);
    Code(*app, -102, 3);
    EXPECT_EQ(Count("maintain SetAccelerationEnabled 0 1"), c.acts ? 1u : 0u);
    EXPECT_EQ(Count("maintain repair 3"), c.acts ? 1u : 0u);
    EXPECT_EQ(Count("parental password " + std::to_string(c.password_ok)), c.applies ? 2u : 0u);
  }
}

TEST_F(CUiAppTest, NewUserProfile) {
  struct Case {
    const char* name;
    bool parental;
    const char* answers;
    const char* state;
    const char* call;
  };
  const Case cases[] = {
      {"asked, yes", false, "1134 yes\n", "Enabled", "maintain SetAccelerationEnabled 1 1"},
      {"asked, no", false, "1134 no\n", "Disabled", "model ReloadStatus"},
      {"parental control: yes without asking", true, "", "Enabled", "maintain SetAccelerationEnabled 1 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope scope;
    TestPrompts prompts(c.answers);
    ports_.parental_applies = c.parental;
    auto app = App();
    log_.clear();
    // The answers script whether the user says yes to enabling; with parental control, enabling
    // happens without a prompt.
    Code(*app, kv::CUiApp::kNewUserProfileCode);
    EXPECT_EQ(prompts.shown, c.parental ? Lines{} : Lines{"1134"});
    if (!c.parental) {
      EXPECT_EQ(prompts.texts[0], "tolvenmarkgate Accelerator is installed on this computer but not yet enabled for "
                                  "you. Do you want to enable it for your user account now? (recommended)");
    }
    // State is read through a registry object opened with 2, where the answer was written.
    kv::CUiRegistry key(2);
    ASSERT_TRUE(key.Open(kUiAppKey, false));
    EXPECT_EQ(key.GetString("State"), c.state);
    EXPECT_EQ(Count(c.call), 1u);
  }
}

// Started before the product was installed (a first start from the build): the start
// says so and how to install, nothing is enabled, and the tray shows the true state
// even when this user's "State" says enabled.
TEST_F(CUiAppTest, NotInstalledIsSaidAndShown) {
  for (const char* state : {"", "Enabled"}) {
    SCOPED_TRACE(state);
    kvtest::KvRootScope scope;
    if (*state) {
      kv::CUiRegistry user(2);
      ASSERT_TRUE(user.Open(kUiAppKey, true));
      user.SetString("State", state);
    }
    TestPrompts prompts("not-installed ok\n");
    ports_.installed = false;
    // Activity and status follow the stored state, so "Enabled" claims the product is running.
    ports_.active = *state != 0;
    ports_.status_ok = *state != 0;
    ports_.status_text = state;
    auto app = App();
    log_.clear();
    Code(*app, kv::CUiApp::kNewUserProfileCode);
    EXPECT_EQ(prompts.shown, Lines{"not-installed"});
    EXPECT_NE(prompts.texts.at(0).find("is not installed"), std::string::npos);
    EXPECT_NE(prompts.texts.at(0).find("Repair"), std::string::npos);
    EXPECT_EQ(Count("maintain SetAccelerationEnabled 1 1"), 0u);
    kv::CUiRegistry user(2);
    std::string written;
    if (user.Open(kUiAppKey, false)) {
      try {
        written = user.GetString("State");
      } catch (const kv::CUiRegException&) {
      }
    }
    EXPECT_EQ(written, state) << "nothing written for this user";
    app->AddTrayIcon();
    log_.clear();
    app->UpdateTrayIcon();
    ASSERT_FALSE(log_.empty());
    // The tip says "Not installed" even when State is "Enabled".
    EXPECT_EQ(log_.back(), "tray update 1 accelerator:  Status: Not installed ");
    const auto menu = app->BuildTrayMenu();
    auto item = [&](int id) { return *std::find_if(menu.begin(), menu.end(), [id](auto& i) { return i.id == id; }); };
    EXPECT_FALSE(item(kv::CUiApp::kMenuEnable).enabled);
    EXPECT_FALSE(item(kv::CUiApp::kMenuDisable).enabled);
    EXPECT_TRUE(item(kv::CUiApp::kMenuRepair).enabled);
  }
  ports_.installed = true;
}

TEST_F(CUiAppTest, SmallCodes) {
  auto app = App();
  struct Case {
    int code;
    int64_t value;
    Lines want;
  };
  // -800 passes its value through. -1000 with value 1 matches the choice in force and does
  // nothing. Unknown codes such as 12345 are ignored, and every code returns 0.
  const Case cases[] = {
      {-800, 7, {"model CountSuppressedPopup 1"}},
      {-800, -1, {"model CountSuppressedPopup -1"}},
      {-1000, 1, {}},  // the choice in force
      {-1000, 2, {"model ApplyKillPopupsChoice 2", "sheet destroy"}},
      {-4, 4096, {"model SetSpeed 4096"}},
      {-3, 0, {"model RereadSettings"}},
      {-1300, 0, {"maintain RunUpdate "}},
      {-1701, 0, {}},
      {-845, 0, {}},
      {-1500, 0, {}},
      {12345, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    log_.clear();
    EXPECT_EQ(Code(*app, c.code, c.value), 0);
    EXPECT_EQ(log_, c.want);
  }
}

// The mail check's codes show what it queued: each virus removed and each mail left
// unchecked, and a server's session over TLS once while the program runs.
TEST_F(CUiAppTest, MailNoticesReachTheTray) {
  using K = kv::MailNoticeKind;
  auto app = App();
  auto push = [](K kind, const char* server, const char* text) {
    ASSERT_TRUE(kv::MailNoticeQueue::Push(kv::MailNotice{kind, server, text}));
  };
  struct Step {
    const char* name;
    std::vector<kv::MailNotice> queued;
    int code;
    Lines want;
  };
  // pop.a over TLS is reported once, with its first text. A later pop.b entry is dropped because
  // pop.b was already told. When the kinds differ, the entries share one generic heading.
  const Step steps[] = {
      {"nothing queued", {}, -842, {}},
      {"a virus", {{K::kVirusRemoved, "pop.a", "A virus was removed: \xC3\xA9icar.com"}}, -850,
       {"tray notice warning Virus removed from mail: A virus was removed: \xC3\xA9icar.com"}},
      {"TLS of two servers, one twice",
       {{K::kOverTls, "pop.a", "tls a"}, {K::kOverTls, "pop.b", "tls b"}, {K::kOverTls, "pop.a", "tls a again"}}, -840,
       {"tray notice warning Mail not checked for viruses: tls a\ntls b"}},
      {"TLS of a server told already", {{K::kOverTls, "pop.b", "tls b"}}, -845, {}},
      {"unchecked and a virus",
       {{K::kNotChecked, "pop.a", "too big"}, {K::kVirusRemoved, "pop.a", "virus"}}, -842,
       {"tray notice warning tolvenmarkgate Accelerator: mail: too big\nvirus"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Each step queues its notices just before sending its code.
    for (const auto& n : step.queued) push(n.kind, n.server.c_str(), n.text.c_str());
    log_.clear();
    EXPECT_EQ(Code(*app, step.code, 7), 0);
    EXPECT_EQ(log_, step.want);
    // Each code drains the whole queue, so no step leaves notices for the next one.
    EXPECT_TRUE(kv::MailNoticeQueue::TakeAll().empty()) << "the queue is taken whole";
  }
  // Each shown notice is also written to the program's log.
  EXPECT_NE(kvtest::ReadFileText(kv::DataFolder() / "logs" / "KvUi.log").find("notice shown: tls b"),
            std::string::npos);
}

TEST_F(CUiAppTest, ResolveHostAddresses) {
  EXPECT_EQ(kv::CUiApp::ResolveHostAddresses("127.0.0.1", 5s), "16777343;");
  EXPECT_NE(kv::CUiApp::ResolveHostAddresses("localhost", 5s).find("16777343;"), std::string::npos);
  EXPECT_EQ(kv::CUiApp::ResolveHostAddresses("no-such-host.invalid", 5s), "");
  EXPECT_EQ(kv::CUiApp::ResolveHostAddresses(std::string(300, 'a'), 5s), "");
}

TEST_F(CUiAppTest, CompareItemTexts) {
  EXPECT_EQ(kv::CUiApp::CompareItemTexts("abc", "ABC", 1), 1);
  EXPECT_EQ(kv::CUiApp::CompareItemTexts("abc", "ABC", 0), 2);
  EXPECT_EQ(kv::CUiApp::CompareItemTexts("abc", "abd", 0), 0);
}

TEST_F(CUiAppTest, RestartWindowsOnlyRecords) {
  TestPrompts prompts("restart-requested ok\n");
  auto app = App();
  // Restarting only writes a marker file and shows the restart prompt; the call returns 1.
  EXPECT_EQ(app->RestartWindows(), 1);
  EXPECT_TRUE(fs::exists(kv::ProductStateFolder() / "restart-requested"));
  EXPECT_EQ(prompts.shown, Lines{"restart-requested"});
}

}  // namespace
