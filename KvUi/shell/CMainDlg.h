#pragma once
// The user interface's main window: a dialog that is never shown to the user, owner of
// the tray icon and its menu, runner of the product commands (install, enable, disable,
// uninstall, repair, exit, help, About, the profile's menu address), with the
// confirmations, the busy flag and the gates of parental control and machine rights.
#include <QDialog>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KvUi/shell/TimerService.h"
#include "KvUi/shell/UiPorts.h"

class QFileSystemWatcher;
class QLabel;

namespace kv {

class CUiApp;
class IUrlOpener;
class KvpUtils;

class CMainDlg : public QDialog {
 public:
  // The dialog's buttons (template 102).
  enum Button : int {
    kInstallButton = 1012,
    kEnableButton = 1014,
    kDisableButton = 1016,
    kExitButton = 1018,
    kUninstallButton = 1020,
    kRepairButton = 1022,
    kHelpButton = 1028,
  };
  // The About box's link: the product's help (there is no members' area of a service).
  static constexpr int kMembersPageCode = -400;
  static constexpr uint32_t kWindowHelpContext = 0x20066;
  static constexpr int kTrayRefreshTimer = 111;
  static constexpr int kStateCheckTimer = 112;
  static constexpr std::chrono::milliseconds kTrayRefreshPeriod{300000};
  static constexpr std::chrono::milliseconds kStateCheckPeriod{5000};
  // A desktop's panel (its tray host) often comes up a few seconds after the programs
  // of the login: the main window stands in for the icon only after this long without one.
  static constexpr int kTrayHostWaitTimer = 113;
  static constexpr std::chrono::milliseconds kTrayHostWait{10000};

  CMainDlg(CUiApp& app, UiPorts ports, IUrlOpener& opener, TimerService& timers, KvpUtils* kvputils = nullptr);
  ~CMainDlg() override;

  // The per-user address text that replaces "%s" in https addresses (empty here).
  void SetUserAddress(std::function<std::string()> address) { user_address_ = std::move(address); }
  // The help call (default: ShowHelp) and the About box (default: the AboutBox dialog).
  void SetHelp(std::function<void(uint32_t)> help) { help_ = std::move(help); }
  void SetAbout(std::function<void()> about) { about_ = std::move(about); }

  // Starts timer 111 when the model's periodic check is on, and the check of timer 112
  // ("Cfg.cfg" read again when it changed): it runs when the data folder or the file
  // changes (without a watch on them, every kStateCheckPeriod).
  void OnInitDialog(bool periodic_check);
  // Runs a command: from the tray menu it asks first and passes the gates; a command
  // that arrives while another runs is dropped (-400 runs all the same).
  void OnCommand(int id, bool from_tray);
  // A double click on the tray icon.
  void OnTrayDoubleClick();
  // The icon was added and the desktop has no tray host (yet): after kTrayHostWait
  // without one the dialog stands in for the icon.
  void WaitForTrayHost();
  // A tray host appeared or went away: one that appears ends the wait and the stand-in
  // (the icon is in the tray); one that goes away starts the wait again.
  void OnTrayHostChanged(bool available);
  // The desktop has no tray host: the dialog is shown and stays, its right-click menu is
  // the tray's, and leaving it ends the program, after the user agreed to that.
  void StandForTray();
  bool StandsForTray() const { return stands_for_tray_; }
  void SetTrayMenu(std::function<void()> show_menu) { show_tray_menu_ = std::move(show_menu); }
  // The session ends (or the program is asked to end): the proxy is stopped.
  void OnSessionEnding();
  // The closing work, in order: timers, kvputils, the tray icon.
  void OnDestroy();

  // The busy flag (kept by the application, which marks its busy codes in it).
  bool is_busy() const;
  bool is_session_ending() const { return session_ending_; }

  // The help context of a menu command: 0x10000 + id for 32772..32779 and 16, else 0.
  static uint32_t MenuHelpContext(int id);
  // The address the menu item 32781 opens for a MenuURL: nothing for 4 characters or
  // fewer; "%s" becomes the user's address text in https addresses, "removed" in others.
  static std::optional<std::string> MenuUrlToOpen(const std::string& menu_url, const std::string& user_address);

 protected:
  // Escape and the window's close button: the exit command.
  void reject() override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  bool Ask(const char* id, const std::string& text, uint32_t style);
  bool PassesParentalGate();
  bool HasMachineRights();
  void Install();
  void Enable();
  void Disable(bool from_tray);
  void Uninstall(bool from_tray);
  void Repair(bool from_tray);
  void Exit();
  void OpenMenuUrl();
  void HideDialog();
  void LeaveTray();
  void WatchProfile();
  void WatchProfileFile();
  void CheckProfile();

  CUiApp& app_;
  UiPorts ports_;
  IUrlOpener& opener_;
  TimerService& timers_;
  KvpUtils* kvputils_;
  std::function<std::string()> user_address_;
  std::function<void(uint32_t)> help_;
  std::function<void()> about_;
  bool ask_ = false;
  bool stands_for_tray_ = false;
  QLabel* stand_in_text_ = nullptr;
  std::function<void()> show_tray_menu_;
  bool session_ending_ = false;
  std::unique_ptr<QFileSystemWatcher> profile_watch_;
};

}  // namespace kv
