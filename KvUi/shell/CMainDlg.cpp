/*
 * Runs the product's commands from the dialog's buttons and the tray menu, keeps the tray icon
 * fresh and watches the interaction profile for changes. Every command passes through OnCommand,
 * which drops any command that arrives while the application's busy flag is set, holds that flag
 * while the command runs, and turns confirmations on through ask_ only for tray commands.
 * TimerService timers drive the periodic icon rebuild, a polling fallback for the profile check,
 * and the wait for a tray host. When that wait ends with no host, the dialog shows itself with an
 * explaining label and stands in for the icon until OnTrayHostChanged reports a host. OnInitDialog
 * starts the timers and the watch; OnDestroy stops them and removes the icon.
 */
#include "KvUi/shell/CMainDlg.h"

#include <strings.h>

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "KvUi/shell/AboutBox.h"
#include "KvUi/shell/CUiApp.h"
#include "KvUi/shell/KvpUtils.h"
#include "KvUi/shell/PromptService.h"
#include "KvUi/shell/ResourceStrings.h"
#include "KvUi/shell/UiLog.h"
#include "KvUi/shell/UrlOpener.h"
#include "common/Brand.h"
#include "common/CInteractionProfile.h"
#include "platform/Paths.h"

namespace kv {

CMainDlg::CMainDlg(CUiApp& app, UiPorts ports, IUrlOpener& opener, TimerService& timers, KvpUtils* kvputils)
    : app_(app), ports_(ports), opener_(opener), timers_(timers), kvputils_(kvputils) {
  setWindowTitle(QString::fromStdString(FormatResString(1101, {GetBrand().GetProductName()}) + std::string(13, ' ')));
  // The default drops ShowHelp's result; SetHelp can replace this call.
  help_ = [](uint32_t context) { (void)ShowHelp(context); };
  about_ = [this] {
    // The link's command is queued, so it runs from a later event-loop pass and not inside the
    // box's callback. OnCommand handles kMembersPageCode before its busy check, so it still runs
    // while the About command holds the busy flag.
    AboutBox box(this, [this] { QMetaObject::invokeMethod(this, [this] { OnCommand(kMembersPageCode, false); }, Qt::QueuedConnection); });
    box.exec();
  };
  struct ButtonDef {
    int id;
    const char* text;
  };
  // The order of this array is the order of the buttons, top to bottom. Qt turns the character
  // after '&' into the button's mnemonic.
  const ButtonDef buttons[] = {{kInstallButton, "&Install"}, {kEnableButton, "&Enable"},  {kDisableButton, "&Disable"},
                               {kUninstallButton, "Un-install"}, {kRepairButton, "&Repair"}, {kExitButton, "E&xit"},
                               {kHelpButton, "&Help"}};
  auto* layout = new QVBoxLayout(this);
  // The label stays hidden until StandForTray shows it, and LeaveTray hides it again.
  stand_in_text_ = new QLabel(
      QString::fromStdString(FormatText("This desktop has no notification area (system tray): this window stands in for "
                                        "the icon of %s until one appears.",
                                        {GetBrand().GetProductName()})),
      this);
  stand_in_text_->setObjectName(QStringLiteral("standInText"));
  stand_in_text_->setWordWrap(true);
  stand_in_text_->hide();
  layout->addWidget(stand_in_text_);
  for (const auto& b : buttons) {
    auto* button = new QPushButton(b.text, this);
    // An object name such as "button1012" for Install lets the button be found by its id.
    button->setObjectName(QString("button%1").arg(b.id));
    // from_tray is false here, so ask_ keeps its default of false and Ask lets button commands run
    // without a prompt.
    connect(button, &QPushButton::clicked, this, [this, id = b.id] { OnCommand(id, false); });
    layout->addWidget(button);
  }
}

CMainDlg::~CMainDlg() = default;

void CMainDlg::OnInitDialog(bool periodic_check) {
  // Timer work waits while a command or a code runs (a box of it may be on screen).
  if (periodic_check)
    timers_.Start(kTrayRefreshTimer, kTrayRefreshPeriod, [this] {
      // A skipped tick queues no retry; the next attempt comes a full kTrayRefreshPeriod (300000
      // ms) later.
      if (!is_busy()) app_.RecreateTrayIcon();
    });
  WatchProfile();
}

void CMainDlg::WatchProfile() {
  // A file replaced (written beside and renamed) shows in its folder, one written in
  // place as itself.
  profile_watch_ = std::make_unique<QFileSystemWatcher>();
  // If the folder cannot be watched, the watcher is dropped and CheckProfile polls every 5000 ms.
  // CheckProfile tests for a null profile_watch_ to tell the two modes apart.
  if (!profile_watch_->addPath(QString::fromStdString(DataFolder().string()))) {
    profile_watch_.reset();
    timers_.Start(kStateCheckTimer, kStateCheckPeriod, [this] { CheckProfile(); });
    return;
  }
  WatchProfileFile();
  auto changed = [this] {
    // Qt stops watching a file that is removed or renamed, so the file is added again after every
    // change. This also picks up a profile created after the watch began.
    WatchProfileFile();
    CheckProfile();
  };
  connect(profile_watch_.get(), &QFileSystemWatcher::directoryChanged, this, changed);
  connect(profile_watch_.get(), &QFileSystemWatcher::fileChanged, this, changed);
}

void CMainDlg::WatchProfileFile() {
  const QString file = QString::fromStdString((DataFolder() / CInteractionProfile::kFileName).string());
  // The contains test avoids adding the same path twice. The exists test is there because a
  // missing file cannot be watched; until the file appears, only folder changes are reported.
  if (!profile_watch_->files().contains(file) && QFileInfo::exists(file)) profile_watch_->addPath(file);
}

void CMainDlg::CheckProfile() {
  if (is_busy()) {
    // Watched, the change is looked at again once the command or code may be over.
    if (profile_watch_) timers_.StartOnce(kStateCheckTimer, kStateCheckPeriod, [this] { CheckProfile(); });
    return;
  }
  app_.CheckProfileChanged();
}

// The flag lives in the application, which also sets it while its own busy codes run.
bool CMainDlg::is_busy() const { return app_.IsDialogBusy(); }

uint32_t CMainDlg::MenuHelpContext(int id) {
  // Ids from kMenuInstall to kMenuHelp, plus kMenuAbout, map to 0x10000 + id; for example, an id
  // of 0x8004 in range gives 0x18004.
  if ((id >= CUiApp::kMenuInstall && id <= CUiApp::kMenuHelp) || id == CUiApp::kMenuAbout)
    return 0x10000u + static_cast<uint32_t>(id);
  return 0;
}

std::optional<std::string> CMainDlg::MenuUrlToOpen(const std::string& menu_url, const std::string& user_address) {
  // Inputs of four characters or fewer, such as "http" or an empty string, open nothing.
  if (menu_url.size() <= 4) return std::nullopt;
  std::string url = menu_url;
  if (size_t at = url.find("%s"); at != std::string::npos) {
    const bool https = url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
    url.replace(at, 2, https ? user_address : std::string("removed"));
  }
  return url;
}

bool CMainDlg::Ask(const char* id, const std::string& text, uint32_t style) {
  // With ask_ false, no prompt appears and the answer counts as yes.
  if (!ask_) return true;
  Prompt p{id, text, GetBrand().GetProductName(), style, 0};
  return CurrentPromptService().Ask(p) == PromptAnswer::kYes;
}

bool CMainDlg::PassesParentalGate() {
  // The gate passes when there is no parental port or when the control does not apply to this
  // user; otherwise the password prompt decides.
  if (!ports_.parental || !ports_.parental->AppliesToCurrentUser()) return true;
  return ports_.parental->AskPassword();
}

bool CMainDlg::HasMachineRights() {
  // A missing parental port counts as having rights. Otherwise the user sees error box 1133, and
  // the caller gets false.
  if (!ports_.parental || ports_.parental->CanOpenMachineKeys()) return true;
  Prompt p{"1133", LoadResString(1133), GetBrand().GetProductName(), kMbOk | kMbIconError, 0};
  CurrentPromptService().Ask(p);
  return false;
}

void CMainDlg::OnCommand(int id, bool from_tray) {
  if (id == kMembersPageCode) {
    // The service has no members' pages here: the link leads to the product's help.
    help_(0);
    return;
  }
  // One command at a time: one that comes while a command or a code runs (from the
  // event loop of its box) is dropped.
  if (is_busy()) return;
  // The busy flag is set before the switch and cleared after it, which keeps commands from
  // overlapping. ask_ is forced true for tray commands and restored afterwards, so this change
  // lasts for this command only.
  app_.SetDialogBusy(true);
  const bool old_ask = ask_;
  if (from_tray) ask_ = true;
  switch (id) {
    case CUiApp::kMenuAbout: if (about_) about_(); break;
    case kExitButton: Exit(); break;
    case kInstallButton: case CUiApp::kMenuInstall: Install(); break;
    case kEnableButton: case CUiApp::kMenuEnable: Enable(); break;
    // Passing from_tray makes the parental and rights gates apply only to tray-menu commands.
    case kDisableButton: case CUiApp::kMenuDisable: Disable(from_tray); break;
    case kUninstallButton: case CUiApp::kMenuUninstall: Uninstall(from_tray); break;
    case kRepairButton: case CUiApp::kMenuRepair: Repair(from_tray); break;
    case CUiApp::kMenuSettings: app_.ShowSettingsSheet(SheetShow::kNormal); break;
    case CUiApp::kMenuStatus: app_.ShowSettingsSheet(SheetShow::kStatus); break;
    case CUiApp::kMenuHelp: case kHelpButton: if (help_) help_(0); break;
    case CUiApp::kMenuExtra: OpenMenuUrl(); break;
    default: break;
  }
  ask_ = old_ask;
  app_.SetDialogBusy(false);
}

void CMainDlg::HideDialog() {
  // While the window stands in for the icon it stays visible after every command, since it is all
  // the user has of the product.
  if (!stands_for_tray_) hide();
}

void CMainDlg::WaitForTrayHost() {
  // Guards against a second wait while one is already running or the window already stands in.
  if (stands_for_tray_ || timers_.IsRunning(kTrayHostWaitTimer)) return;
  UiLog("no tray host on this desktop yet: waiting for one before the main window stands in for the icon");
  timers_.Start(kTrayHostWaitTimer, kTrayHostWait, [this] {
    timers_.Stop(kTrayHostWaitTimer);
    if (ports_.tray && ports_.tray->HasHost()) return;
    UiLog("no tray host on this desktop: the main window is shown in place of the tray icon");
    StandForTray();
  });
}

void CMainDlg::OnTrayHostChanged(bool available) {
  if (!available) {
    WaitForTrayHost();
    return;
  }
  timers_.Stop(kTrayHostWaitTimer);
  if (stands_for_tray_) LeaveTray();
}

void CMainDlg::StandForTray() {
  stands_for_tray_ = true;
  stand_in_text_->show();
  show();
  raise();
  activateWindow();
}

void CMainDlg::LeaveTray() {
  UiLog("a tray host appeared: the icon is in the tray, and the main window no longer stands in for it");
  stands_for_tray_ = false;
  stand_in_text_->hide();
  hide();
}

// Escape and the close button go through OnCommand, so a close that arrives while the dialog is
// busy is dropped.
void CMainDlg::reject() { OnCommand(kExitButton, false); }

void CMainDlg::contextMenuEvent(QContextMenuEvent*) {
  if (stands_for_tray_ && show_tray_menu_) show_tray_menu_();
}

void CMainDlg::Exit() {
  // Hidden, an installed product goes on in the tray; without a tray the program ends.
  if (ports_.model && ports_.model->IsInstalled() && !stands_for_tray_) {
    HideDialog();
    return;
  }
  if (stands_for_tray_ && ports_.model && ports_.model->IsInstalled()) {
    // The window is all the user has of the product: ending it stops the proxy that the
    // browsers use, which the user must know first.
    const char* name = GetBrand().GetProductName();
    Prompt p{"exit-without-tray",
             FormatText("Exit ends %s for this session: its proxy stops, and browsers set to use it cannot reach the "
                        "web until %s is started again or you log in again.\n\nDo you want to exit %s?",
                        {name, name, name}),
             name, kMbYesNo | kMbIconWarning, 0};
    if (CurrentPromptService().Ask(p) != PromptAnswer::kYes) return;
  }
  app_.Shutdown(true);
}

void CMainDlg::Install() {
  if (!Ask("confirm-install", FormatText("Do you really want to install %s?", {GetBrand().GetProductName()}),
           kMbYesNo | kMbIconQuestion))
    return;
  // ok is false when there is no maintenance port. The monitor starts only after a successful
  // install.
  const bool ok = ports_.maintenance && ports_.maintenance->Maintain(MaintainJob::kInstall, true);
  if (ok && kvputils_) (void)kvputils_->MonitorOn();
  HideDialog();
  // Trace: if ok is true but the model says the product is not installed, the dialog is only
  // hidden; no settings sheet appears and nothing shuts down.
  if (ports_.model && ports_.model->IsInstalled()) {
    app_.ShowSettingsSheet(SheetShow::kNormal);
  } else if (!ok) {
    app_.Shutdown(true);
  }
}

void CMainDlg::Enable() {
  if (!Ask("confirm-enable", FormatText("Do you really want to enable %s?", {GetBrand().GetProductName()}),
           kMbYesNo | kMbIconQuestion))
    return;
  // SetAccelerationEnabled returns nothing, so the monitor is turned on whether or not enabling
  // worked.
  if (ports_.maintenance) ports_.maintenance->SetAccelerationEnabled(true, true);
  if (kvputils_) (void)kvputils_->MonitorOn();
  HideDialog();
}

void CMainDlg::Disable(bool from_tray) {
  if (from_tray && !PassesParentalGate()) return;
  const char* name = GetBrand().GetProductName();
  if (!Ask("confirm-disable",
           FormatText("This will disable %s. \nClose all browser windows and click Yes to continue.", {name}),
           kMbYesNo | kMbIconQuestion))
    return;
  // The animation and the monitor stop before acceleration is switched off.
  app_.StopTrayAnimation();
  if (kvputils_) kvputils_->MonitorOff();
  if (ports_.maintenance) ports_.maintenance->SetAccelerationEnabled(false, true);
  HideDialog();
}

void CMainDlg::Uninstall(bool from_tray) {
  // The || short-circuits: without machine rights, no parental password is asked.
  if (from_tray && (!HasMachineRights() || !PassesParentalGate())) return;
  const char* name = GetBrand().GetProductName();
  if (!Ask("confirm-uninstall",
           FormatText("This will remove %s from this computer.\n\nImportant: other users of this computer who "
                      "enabled %s and do not run it now keep its settings in their browsers. Ask each of them to choose "
                      "\"Disable\" in the menu of its icon first.\n\nDo you want to continue?",
                      {name, name}),
           kMbYesNo | kMbIconError))
    return;
  if (kvputils_) kvputils_->MonitorOff();
  // While this flag is set, OnTrayDoubleClick ignores double clicks. Maintain's result is not
  // checked, and the program always shuts down.
  app_.SetUninstallUnderWay(true);
  if (ports_.maintenance) ports_.maintenance->Maintain(MaintainJob::kUninstall, true);
  app_.SetUninstallUnderWay(false);
  app_.Shutdown(false);
}

void CMainDlg::Repair(bool from_tray) {
  if (from_tray && (!HasMachineRights() || !PassesParentalGate())) return;
  if (!Ask("confirm-repair",
           FormatText("%s will attempt to fix your connection settings. Please close your browser and all other "
                      "running programs. Do you wish to continue?",
                      {GetBrand().GetProductName()}),
           kMbYesNo | kMbIconQuestion))
    return;
  const bool ok = ports_.maintenance && ports_.maintenance->Repair();
  if (ok && kvputils_) (void)kvputils_->MonitorOn();
  HideDialog();
}

void CMainDlg::OpenMenuUrl() {
  // The profile is read again first, so the menu address is current.
  app_.ReadProfile();
  auto url = MenuUrlToOpen(app_.profile().GetMenuUrl(), user_address_ ? user_address_() : std::string());
  if (url) (void)opener_.Open(*url);
}

void CMainDlg::OnTrayDoubleClick() {
  // No settings sheet opens while the session ends or an uninstall runs.
  if (session_ending_ || app_.uninstall_under_way()) return;
  app_.ShowSettingsSheet(SheetShow::kNormal);
}

void CMainDlg::OnSessionEnding() {
  // Only the first call stops the proxy; later calls return at once.
  if (session_ending_) return;
  session_ending_ = true;
  for (int i = 0; i < 3; ++i) app_.StopProxy(true);
}

void CMainDlg::OnDestroy() {
  // The timers stop first, so none of their callbacks, which use app_ and the watcher, can run
  // during teardown.
  timers_.Stop(kTrayRefreshTimer);
  timers_.Stop(kStateCheckTimer);
  timers_.Stop(kTrayHostWaitTimer);
  profile_watch_.reset();
  app_.StopTrayAnimation();
  if (kvputils_) kvputils_->MonitorOff();
  app_.RemoveTrayIcon();
}

}  // namespace kv
