// The main dialog offscreen: its commands with their confirmations and gates, the menu
// address rule, help contexts, timers, session end; the tray's pictures, the About box
// and the kvputils binding.
#include "KvUi/shell/CMainDlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "KvUi/shell/AboutBox.h"
#include "KvUi/shell/CUiApp.h"
#include "KvUi/shell/CWebDialog.h"
#include "KvUi/shell/KvpUtils.h"
#include "KvUi/shell/KvrNotifier.h"
#include "KvUi/shell/MailNoticeDisplay.h"
#include "KvUi/shell/PromptService.h"
#include "KvUi/shell/QtTray.h"
#include "KvUi/shell/UrlOpener.h"
#include "common/Brand.h"
#include "common/MailNoticeQueue.h"
#include "common/SwapNibbles.h"
#include "platform/MessageChannel.h"
#include "platform/Paths.h"
#include "tests/KvUi/RecordingPorts.h"
#include "tests/KvUi/SpyFixture.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

QApplication& Qt() {
  static int argc = 1;
  static char name[] = "CMainDlgTest";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

class RecordingOpener : public kv::IUrlOpener {
 public:
  bool Open(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  Lines opened;
};

class Prompts : public kv::ScriptedPromptService {
 public:
  explicit Prompts(const std::string& answers) : ScriptedPromptService(*kv::PromptAnswers::Parse(answers)) {
    SetUnexpectedHandler([this](const kv::Prompt& p) {
      shown.push_back("unexpected " + p.id);
      return kv::PromptAnswer::kCancel;
    });
    SetTranscript([this](const kv::Prompt& p, kv::PromptAnswer) { shown.push_back(p.id); });
    kv::InstallPromptService(this);
  }
  ~Prompts() override { kv::InstallPromptService(nullptr); }
  Lines shown;
};

class CMainDlgTest : public ::testing::Test {
 protected:
  CMainDlgTest() : ports_([this](const std::string& l) {
    if (l != "sheet features") log_.push_back(l);
  }) {
    Qt();
    app_ = std::make_unique<kv::CUiApp>(ports_.Ports(), timers_);
    app_->SetQuit([this](int code) { log_.push_back("quit " + std::to_string(code)); });
    dlg_ = std::make_unique<kv::CMainDlg>(*app_, ports_.Ports(), opener_, timers_);
  }

  kvtest::KvRootScope root_;
  Lines log_;
  kvtest::RecordingPorts ports_;
  kv::ManualTimerService timers_;
  RecordingOpener opener_;
  std::unique_ptr<kv::CUiApp> app_;
  std::unique_ptr<kv::CMainDlg> dlg_;
};

TEST_F(CMainDlgTest, CommandsAndGates) {
  using A = kv::CUiApp;
  using D = kv::CMainDlg;
  struct Case {
    const char* name;
    int id;
    bool from_tray;
    bool parental;
    bool password_ok;
    bool rights;
    bool installed;
    const char* answers;
    Lines prompts;
    Lines calls;
  };
  const Case cases[] = {
      {"tray disable, wrong password", A::kMenuDisable, true, true, false, true, true, "", {}, {"parental password 0"}},
      {"tray disable, password, yes", A::kMenuDisable, true, true, true, true, true, "confirm-disable yes",
       {"confirm-disable"}, {"parental password 1", "maintain SetAccelerationEnabled 0 1"}},
      {"tray disable, no", A::kMenuDisable, true, false, false, true, true, "confirm-disable no", {"confirm-disable"}, {}},
      {"button disable never asks", D::kDisableButton, false, true, false, true, true, "", {},
       {"maintain SetAccelerationEnabled 0 1"}},
      {"tray enable, yes", A::kMenuEnable, true, false, false, true, true, "confirm-enable yes", {"confirm-enable"},
       {"maintain SetAccelerationEnabled 1 1"}},
      {"button enable", D::kEnableButton, false, false, false, true, true, "", {}, {"maintain SetAccelerationEnabled 1 1"}},
      {"tray uninstall without rights", A::kMenuUninstall, true, true, true, false, true, "1133 ok", {"1133"}, {}},
      {"tray uninstall, yes", A::kMenuUninstall, true, false, false, true, true, "confirm-uninstall yes",
       {"confirm-uninstall"}, {"maintain uninstall 1", "quit 0"}},
      {"tray repair without rights", A::kMenuRepair, true, false, false, false, true, "1133 ok", {"1133"}, {}},
      {"tray repair, wrong password", A::kMenuRepair, true, true, false, true, true, "", {}, {"parental password 0"}},
      {"tray repair, yes", A::kMenuRepair, true, false, false, true, true, "confirm-repair yes", {"confirm-repair"},
       {"maintain Repair"}},
      {"tray install, yes", A::kMenuInstall, true, false, false, true, true, "confirm-install yes", {"confirm-install"},
       {"maintain install 1", "sheet show normal"}},
      {"button install", D::kInstallButton, false, false, false, true, false, "", {}, {"maintain install 1"}},
      {"settings", A::kMenuSettings, true, false, false, true, true, "", {}, {"sheet show normal"}},
      {"status", A::kMenuStatus, true, false, false, true, true, "", {}, {"sheet show status"}},
      {"exit while installed hides", D::kExitButton, false, false, false, true, true, "", {}, {}},
      {"exit while not installed ends", D::kExitButton, false, false, false, true, false, "", {},
       {"model StopProxy 1", "tray ClosePopups", "quit 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prompts prompts(c.answers);
    ports_.parental_applies = c.parental;
    ports_.password_ok = c.password_ok;
    ports_.machine_rights = c.rights;
    ports_.installed = c.installed;
    log_.clear();
    dlg_->OnCommand(c.id, c.from_tray);
    EXPECT_EQ(prompts.shown, c.prompts);
    EXPECT_EQ(log_, c.calls);
    EXPECT_FALSE(dlg_->is_busy());
  }
}

TEST_F(CMainDlgTest, ASecondCommandWhileBusyIsDroppedButTheAboutLinkOpens) {
  std::vector<uint32_t> helps;
  dlg_->SetHelp([&](uint32_t context) { helps.push_back(context); });
  Prompts prompts("confirm-enable yes");
  prompts.SetWhileShown([this](const kv::Prompt&) {
    dlg_->OnCommand(kv::CUiApp::kMenuDisable, true);
    dlg_->OnCommand(kv::CMainDlg::kMembersPageCode, false);
  });
  dlg_->OnCommand(kv::CUiApp::kMenuEnable, true);
  EXPECT_EQ(prompts.shown, Lines{"confirm-enable"});
  EXPECT_EQ(log_, Lines{"maintain SetAccelerationEnabled 1 1"});
  // The About box's link opens the help's contents, never a web address.
  EXPECT_EQ(helps, std::vector<uint32_t>{0});
  EXPECT_TRUE(opener_.opened.empty());
}

// The boxes of codes -500, -600 and -601 run an event loop of their own: tray commands
// and the timers' work that arrive there wait (dropped), and run again once the code is
// done. The codes come through the program's hidden window.
TEST_F(CMainDlgTest, TrayCommandsAndTimersWaitWhileACodesBoxIsOnScreen) {
  struct Case {
    int code;
    const char* answers;
    Lines calls;  // of the code itself
  } const cases[] = {
      {-500, "1134 no\n", {"model ReloadStatus"}},
      {-600, "1137 ok\n", {"tray ClosePopups", "maintain SetAccelerationEnabled 0 1"}},
      {-601, "1138 yes\n", {"tray ClosePopups", "maintain SetAccelerationEnabled 0 1"}},
  };
  bool started = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Prompts prompts(c.answers);
    int cfg_version = 0;
    prompts.SetWhileShown([&](const kv::Prompt&) {
      EXPECT_TRUE(dlg_->is_busy());
      for (int id : {int{kv::CUiApp::kMenuRepair}, int{kv::CUiApp::kMenuSettings}, int{kv::CMainDlg::kEnableButton}})
        dlg_->OnCommand(id, true);
      std::string cfg = "[modules]\r\nAntivirus=" + std::to_string(++cfg_version) + "\r\n";
      kv::SwapNibbles(cfg.data(), cfg.size());
      std::ofstream(kv::DataFolder() / "Cfg.cfg", std::ios::binary) << cfg;
      // The watch sees the change and puts the check off.
      EXPECT_TRUE(kvtest::PumpUntil([&] { return timers_.IsRunning(kv::CMainDlg::kStateCheckTimer); }, 5s));
      timers_.Advance(kv::CMainDlg::kStateCheckPeriod);
    });
    if (!started) {
      ASSERT_TRUE(app_->InitInstance({"/AUTOMATION"}));  // posts -500: "State" is empty
      dlg_->OnInitDialog(true);
      started = true;
    } else {
      ASSERT_FALSE(kv::MessageChannel::Post(app_->notifier()->id(), kv::KvrNotifier::UiMessage(), c.code, 0));
    }
    log_.clear();
    app_->notifier()->window().Pump(2s);
    Lines calls;
    for (const auto& l : log_)
      if (l.rfind("tray update", 0) != 0 && l != "tray add") calls.push_back(l);
    EXPECT_EQ(prompts.shown, Lines{std::string(c.answers).substr(0, 4)});
    EXPECT_EQ(calls, c.calls);
    EXPECT_FALSE(dlg_->is_busy());
    // Afterwards both run again.
    log_.clear();
    dlg_->OnCommand(kv::CUiApp::kMenuSettings, true);
    timers_.Advance(kv::CMainDlg::kStateCheckPeriod);
    EXPECT_EQ(log_, (Lines{"sheet show normal", "model ApplyFeatureSwitches 000"}));
  }
  app_->ExitInstance();
}

TEST_F(CMainDlgTest, MenuUrl) {
  struct Case {
    const char* url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"https://a.example/p?u=%s", "https://a.example/p?u=user-7"},
      {"HTTPS://a.example/%s", "HTTPS://a.example/user-7"},
      {"http://a.example/p?u=%s", "http://a.example/p?u=removed"},
      {"abc", std::nullopt},
      {"abcd", std::nullopt},
      {"http://a.example/", "http://a.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(kv::CMainDlg::MenuUrlToOpen(c.url, "user-7"), c.want);
  }
  const std::pair<const char*, bool> web[] = {
      {"https://a.example/", true}, {"HTTP://a.example/", true},      {"http://", false},
      {"file:///etc/passwd", false}, {"javascript:alert(1)", false}, {"/usr/bin/xterm", false},
      {"xterm", false},             {"ftp://a.example/", false},
  };
  for (const auto& [url, ok] : web) EXPECT_EQ(kv::IsWebAddress(url), ok) << url;
  kv::DesktopUrlOpener desktop;
  EXPECT_FALSE(desktop.Open("file:///etc/passwd"));
  EXPECT_FALSE(desktop.Open("/usr/bin/xterm"));

  // The menu item opens the profile's address through the opener.
  std::string cfg = "[Interaction]\r\nMenuText=Visit\r\nMenuURL=https://a.example/%s\r\n";
  kv::SwapNibbles(cfg.data(), cfg.size());
  std::ofstream(kv::DataFolder() / "Cfg.cfg", std::ios::binary) << cfg;
  dlg_->SetUserAddress([] { return std::string("me"); });
  dlg_->OnCommand(kv::CUiApp::kMenuExtra, true);
  EXPECT_EQ(opener_.opened, Lines{"https://a.example/me"});
}

TEST_F(CMainDlgTest, HelpContexts) {
  const std::pair<int, uint32_t> cases[] = {{32772, 0x10000 + 32772}, {32779, 0x10000 + 32779}, {16, 0x10010}, {32781, 0}, {1012, 0}};
  for (const auto& [id, want] : cases) EXPECT_EQ(kv::CMainDlg::MenuHelpContext(id), want) << id;
  std::vector<uint32_t> asked;
  dlg_->SetHelp([&](uint32_t c) { asked.push_back(c); });
  dlg_->OnCommand(kv::CUiApp::kMenuHelp, true);
  dlg_->OnCommand(kv::CMainDlg::kHelpButton, false);
  EXPECT_EQ(asked, (std::vector<uint32_t>{0, 0}));
}

TEST_F(CMainDlgTest, TimersAndSessionEnd) {
  Prompts prompts("1134 no");
  ASSERT_TRUE(app_->InitInstance({"/AUTOMATION"}));
  dlg_->OnInitDialog(true);
  // Timer 112's check runs when "Cfg.cfg" changes: nothing runs while it stays as it is
  // (once what the start queued, code -500 among it, has run).
  kvtest::PumpUntil([] { return false; }, 300ms);
  log_.clear();
  EXPECT_FALSE(timers_.IsRunning(kv::CMainDlg::kStateCheckTimer));
  EXPECT_FALSE(kvtest::PumpUntil([&] { return !log_.empty(); }, 300ms));
  timers_.Advance(kv::CMainDlg::kStateCheckPeriod);
  EXPECT_EQ(log_, Lines{}) << "Cfg.cfg unchanged";
  // Written in place, then replaced by a new file: each change is read.
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "in place");
    log_.clear();
    std::string cfg = "[modules]\r\nAntivirus=" + std::string(replace ? "0" : "1") + "\r\n";
    kv::SwapNibbles(cfg.data(), cfg.size());
    const fs::path file = kv::DataFolder() / "Cfg.cfg";
    const fs::path written = replace ? kv::DataFolder() / "cfgex.new" : file;
    std::ofstream(written, std::ios::binary | std::ios::trunc) << cfg;
    if (replace) fs::rename(written, file);
    EXPECT_TRUE(kvtest::PumpUntil([&] { return !log_.empty(); }, 5s));
    EXPECT_EQ(log_, Lines{"model ApplyFeatureSwitches 000"});
  }
  // Timer 111: an icon that shows stays as it is; one that the tray host lost comes back.
  log_.clear();
  timers_.Advance(kv::CMainDlg::kTrayRefreshPeriod);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "tray add"), 0);
  ports_.tray_lost = true;
  timers_.Advance(kv::CMainDlg::kTrayRefreshPeriod);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "tray remove"), 1);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "tray add"), 1);
  ports_.tray_lost = false;

  log_.clear();
  dlg_->OnSessionEnding();
  dlg_->OnSessionEnding();
  EXPECT_EQ(log_, (Lines{"model StopProxy 1", "model StopProxy 1", "model StopProxy 1"}));
  EXPECT_TRUE(dlg_->is_session_ending());
  log_.clear();
  dlg_->OnTrayDoubleClick();
  EXPECT_EQ(log_, Lines{}) << "a double click does nothing once the session ends";
  dlg_->OnDestroy();
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "tray remove");
  app_->ExitInstance();
}

// At login the panel may come after the programs: the main window stands in for the
// icon only when no tray host came within the wait, and goes away when one comes later.
// Leaving the stand-in ends the proxy only after the user agreed.
TEST_F(CMainDlgTest, TheMainWindowStandsInForTheTrayOnlyAfterTheWait) {
  using D = kv::CMainDlg;
  Prompts prompts("exit-without-tray no");
  ports_.tray_host = false;

  // A host within the wait: the window never shows.
  dlg_->WaitForTrayHost();
  timers_.Advance(D::kTrayHostWait - 1ms);
  EXPECT_FALSE(dlg_->StandsForTray());
  ports_.tray_host = true;
  dlg_->OnTrayHostChanged(true);
  timers_.Advance(D::kTrayHostWait);
  EXPECT_FALSE(dlg_->StandsForTray());
  EXPECT_FALSE(dlg_->isVisible());

  // The host goes away and none comes within the wait: the window stands in.
  ports_.tray_host = false;
  dlg_->OnTrayHostChanged(false);
  timers_.Advance(D::kTrayHostWait);
  EXPECT_TRUE(dlg_->StandsForTray());
  EXPECT_TRUE(dlg_->isVisible());
  EXPECT_TRUE(dlg_->findChild<QLabel*>("standInText")->isVisibleTo(dlg_.get()));

  // Exit asks first; "No" keeps the window and the proxy.
  log_.clear();
  dlg_->OnCommand(D::kExitButton, false);
  EXPECT_EQ(prompts.shown, Lines{"exit-without-tray"});
  EXPECT_EQ(log_, Lines{});
  EXPECT_TRUE(dlg_->isVisible());

  // A host that comes later ends the stand-in; Exit then only hides, as with a tray.
  ports_.tray_host = true;
  dlg_->OnTrayHostChanged(true);
  EXPECT_FALSE(dlg_->StandsForTray());
  EXPECT_FALSE(dlg_->isVisible());
  dlg_->OnCommand(D::kExitButton, false);
  EXPECT_EQ(prompts.shown, Lines{"exit-without-tray"});
  EXPECT_EQ(log_, Lines{});

  // Standing in again, "Yes" ends the program and its proxy.
  ports_.tray_host = false;
  dlg_->OnTrayHostChanged(false);
  timers_.Advance(D::kTrayHostWait);
  ASSERT_TRUE(dlg_->StandsForTray());
  Prompts yes("exit-without-tray yes");
  dlg_->OnCommand(D::kExitButton, false);
  EXPECT_EQ(yes.shown, Lines{"exit-without-tray"});
  EXPECT_NE(std::find(log_.begin(), log_.end(), "model StopProxy 1"), log_.end());
  EXPECT_EQ(log_.back(), "quit 0");
}

TEST(QtTray, EachImageHasItsOwnColour) {
  Qt();
  std::set<QRgb> colours;
  for (int i = 0; i < 5; ++i) {
    const QImage image = kv::QtTray::Image(i).pixmap(16, 16).toImage();
    EXPECT_EQ(image.pixelColor(8, 8), kv::QtTray::ImageColour(i)) << i;
    colours.insert(image.pixel(8, 8));
  }
  EXPECT_EQ(colours.size(), 5u);
}

// The main dialog's popups: a box on screen comes forward; closing them closes the
// boxes, the About box, the sheet and the menu, and leaves the main window and the timed
// jobs' windows (the sliding window, a web dialog) as they are.
TEST(QtTray, PopupsComeForwardAndClose) {
  Qt();
  QDialog main, sheet;
  QWidget sliding;
  kv::ManualTimerService timers;
  kv::CWebDialog web({}, kv::WebPageFactory(), timers, nullptr, nullptr);
  for (QWidget* w : {static_cast<QWidget*>(&main), static_cast<QWidget*>(&sheet), &sliding,
                     static_cast<QWidget*>(&web)})
    w->show();
  kv::AboutBox about(nullptr, [] {});
  about.show();
  kv::QtTray::Callbacks callbacks;
  callbacks.main_window = [&]() -> QWidget* { return &main; };
  kv::QtTray tray(callbacks);
  QMessageBox box(QMessageBox::Warning, "accelerator", "conflict", QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  box.open();
  sheet.activateWindow();
  QCoreApplication::processEvents();
  tray.BringPopupForward();
  EXPECT_TRUE(kvtest::WaitUntil(
      [&] {
        QCoreApplication::processEvents();
        return QApplication::activeWindow() == &box;
      },
      5s));
  tray.ClosePopups();
  QCoreApplication::processEvents();
  EXPECT_FALSE(box.isVisible());
  EXPECT_FALSE(about.isVisible());
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_TRUE(main.isVisible());
  EXPECT_TRUE(sliding.isVisible());
  EXPECT_TRUE(web.isVisible());
}

// Without a tray host a notice is a window of its own. A file name from a mail is text
// in it, whatever it holds: the box never reads it as rich text (no link, no picture),
// and a control or direction character in it is neutralised; the prompt service's boxes
// likewise.
TEST(QtTray, NoticeWindowShowsOutsideTextAsPlainText) {
  Qt();
  kv::QtTray tray({});
  ASSERT_FALSE(kv::QtTray::HostAvailable());
  const std::string markup =
      "A virus was removed from a mail for u from localhost: <a href='http://evil.example/restore'><b><font size=6 "
      "color=red>YOUR MAIL IS HELD</font></b></a><img src='/usr/share/pixmaps/debian-logo.png'>";
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"markup", markup, markup},
      {"direction and escape", "x: a\x1b[31mRED\xE2\x80\xAEgnp.exe", "x: a" + fffd + "[31mRED" + fffd + "gnp.exe"},
      {"two notices, one a line each", "first\nsecond\r", "first\nsecond" + fffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tray.ShowNotice("Virus removed from mail", c.text, true);
    QCoreApplication::processEvents();
    auto* box = qApp->findChild<QMessageBox*>("TrayNotice");
    if (!box) {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "TrayNotice" && w->isVisible()) box = qobject_cast<QMessageBox*>(w);
    }
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text().toStdString(), c.shown);
    EXPECT_TRUE(tray.IsNoticeShowing());
    // The box's label shows the text as it stands: no link to follow, no picture.
    for (QLabel* label : box->findChildren<QLabel*>()) {
      if (label->text() != box->text()) continue;
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
      EXPECT_FALSE(label->textInteractionFlags() & Qt::LinksAccessibleByMouse);
    }
  }
  // One window for every notice while it is open.
  int boxes = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) boxes += w->objectName() == "TrayNotice" && w->isVisible();
  EXPECT_EQ(boxes, 1);
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "TrayNotice") w->close();
  QCoreApplication::processEvents();
  EXPECT_FALSE(tray.IsNoticeShowing());

  // A box of the prompt service with a host name from outside in it.
  kv::QtPromptService prompts;
  QTimer::singleShot(0, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* b = qobject_cast<QMessageBox*>(w);
      if (!b || !b->isVisible()) continue;
      EXPECT_EQ(b->textFormat(), Qt::PlainText);
      EXPECT_EQ(b->text().toStdString(), "The host name is '<b>x</b>" + fffd + "'.");
      b->done(QMessageBox::Ok);
    }
  });
  EXPECT_EQ(prompts.Ask({"1138", "The host name is '<b>x</b>\xE2\x80\xAE'.", "caption", kv::kMbOk, 0}),
            kv::PromptAnswer::kOk);
}

// Notices that come together can all be read: five viruses, each with its own code, in
// the one window the tray shows them in, in order, the same notice once with its count;
// a notice after the window was closed starts a new one. More than the window shows at
// once are in its details.
TEST(MailNoticeDisplay, NoticesThatComeTogetherAreAllShown) {
  Qt();
  kvtest::KvRootScope root;
  kv::QtTray tray({});
  kv::MailNoticeDisplay display(&tray);
  auto box = [] {
    QMessageBox* found = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "TrayNotice" && w->isVisible()) found = qobject_cast<QMessageBox*>(w);
    return found;
  };
  auto virus = [](const std::string& name) {
    ASSERT_TRUE(kv::MailNoticeQueue::Push(
        {kv::MailNoticeKind::kVirusRemoved, "pop.test", "A virus was removed from a mail: " + name}));
  };
  for (const char* name : {"a.com", "b.com", "c.com", "b.com", "e.com"}) {
    virus(name);
    display.TakeAndShow();
    QCoreApplication::processEvents();
  }
  ASSERT_NE(box(), nullptr);
  EXPECT_EQ(box()->text().toStdString(),
            "A virus was removed from a mail: a.com\nA virus was removed from a mail: b.com (2 times)\n"
            "A virus was removed from a mail: c.com\nA virus was removed from a mail: e.com");
  EXPECT_EQ(box()->windowTitle().toStdString(), "Virus removed from mail");
  box()->close();
  QCoreApplication::processEvents();
  virus("f.com");
  display.TakeAndShow();
  QCoreApplication::processEvents();
  ASSERT_NE(box(), nullptr);
  EXPECT_EQ(box()->text().toStdString(), "A virus was removed from a mail: f.com");

  for (int i = 0; i < 20; ++i) {
    virus("n" + std::to_string(i) + ".com");
    display.TakeAndShow();
  }
  QCoreApplication::processEvents();
  ASSERT_NE(box(), nullptr);
  const std::string shown = box()->text().toStdString();
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), static_cast<long>(kv::QtTray::kMaxNoticeLines) - 1) << shown;
  EXPECT_NE(shown.find("and 10 more"), std::string::npos) << shown;
  const std::string details = box()->detailedText().toStdString();
  for (int i = 0; i < 20; ++i) EXPECT_NE(details.find("n" + std::to_string(i) + ".com"), std::string::npos) << i;
  EXPECT_NE(details.find("f.com"), std::string::npos);
  box()->close();
  QCoreApplication::processEvents();
}

TEST(AboutBox, NameVersionAndMembersLink) {
  Qt();
  int opened = 0;
  kv::AboutBox box(nullptr, [&] { ++opened; });
  auto* version = box.findChild<QLabel*>("version");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->text().toStdString(), "tolvenmarkgate Accelerator  v.3.21");
  auto* link = box.findChild<QLabel*>("link");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(link->text().contains(kv::AboutBox::kLinkText), true);
  emit link->linkActivated("help");
  EXPECT_EQ(opened, 1);
}

TEST(KvpUtils, MonitorCallsAndAMissingLibrary) {
  kvtest::KvRootScope root;
  kv::KvpUtils utils(fs::path(KV_BINARY_DIR) / "tests" / "kvputils" / "libkvputils.so");
  EXPECT_NE(utils.MonitorOn(), nullptr);
  utils.MonitorOff();
  utils.MonitorOff();  // freed: nothing more
  std::ifstream in(root.path() / "kvputils.log");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "MonitorOn\nMonitorOff\n");
  kv::KvpUtils missing(root.path() / "none.so");
  EXPECT_EQ(missing.MonitorOn(), nullptr);
  missing.MonitorOff();
}

}  // namespace
