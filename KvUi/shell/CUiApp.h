#pragma once
// The user interface's application object: how the program starts (maintenance
// switches, one copy per user session, the hidden window), the notifications it
// handles, the tray's model, and how it ends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KvUi/shell/MailNoticeDisplay.h"
#include "KvUi/shell/PromptService.h"
#include "KvUi/shell/TimerService.h"
#include "KvUi/shell/UiPorts.h"
#include "common/CInteractionProfile.h"
#include "platform/MessageChannel.h"

namespace kv {

class KvrNotifier;
class CInstanceChannel;

class CUiApp {
 public:
  // The application event, created clear at construction.
  static constexpr const char* kAppEventName = "KelvarionUi_1234567890";
  // The copy-per-session lock file in the per-user runtime folder.
  static constexpr const char* kInstanceLockName = "KvUi.lock";
  // The timer of the tray animation and its period.
  static constexpr int kAnimationTimer = 1;
  static constexpr std::chrono::milliseconds kAnimationPeriod{150};
  // A second copy started for an uninstall waits this long after asking the first to end.
  static constexpr std::chrono::milliseconds kUninstallHandOverWait{3000};
  // The desktop user's part of root's job gives the user's running copy this long to end.
  static constexpr std::chrono::milliseconds kUserPartUiEndWait{10000};
  // The longest the host-name resolution of code -700 takes (its sender waits 10 s).
  static constexpr std::chrono::milliseconds kResolveTimeout{5000};
  // Message numbers of the hidden window besides the registered one.
  static constexpr uint32_t kWmUser = 0x400;
  // Codes of the registered message.
  static constexpr int kShowSettingsCode = 32777;
  static constexpr int kNewUserProfileCode = -500;
  // The exit status of a program that could not start (its runtime folder unusable).
  static constexpr int kCannotStartExitCode = 1;
  // The status the tray tells while the product is not installed.
  static constexpr const char* kNotInstalledText = "Not installed";
  // Tray menu commands.
  enum MenuCommand : int {
    kMenuInstall = 32772,
    kMenuEnable = 32773,
    kMenuDisable = 32774,
    kMenuUninstall = 32775,
    kMenuRepair = 32776,
    kMenuSettings = 32777,
    kMenuStatus = 32778,
    kMenuHelp = 32779,
    kMenuExtra = 32781,
    kMenuAbout = 16,
  };

  CUiApp(UiPorts ports, TimerService& timers);
  ~CUiApp();
  CUiApp(const CUiApp&) = delete;
  CUiApp& operator=(const CUiApp&) = delete;

  // Ends the event loop with an exit code (default: QCoreApplication::exit).
  void SetQuit(std::function<void(int)> quit) { quit_ = std::move(quit); }
  // Where the proxy's folder and data live are the platform's; tests set the args.
  // True to run the event loop, false to end at once (ExitInstance still runs).
  bool InitInstance(const std::vector<std::string>& args);
  // Handles the maintenance switches of the command line; true when the normal user
  // interface is to start afterwards.
  bool ParseCommandLine();
  void StartUi();
  void CheckProxyStartState();
  int ExitInstance();

  // The command line asks for a maintenance job (install, uninstall, registration).
  static bool HasMaintenanceSwitch(const std::vector<std::string>& args);
  // The arguments joined by single blanks.
  const std::string& GetCommandLine() const { return command_line_; }
  bool IsFeatureEnabled(std::string_view name) const;
  bool HasComctl6() const { return true; }
  bool IsBusy() const;
  // The main dialog's busy flag: a tray command or a code marked busy runs. Counted, as
  // a code's box may let another code in; tray commands and timer work wait for it.
  bool IsDialogBusy() const { return busy_ > 0; }
  void SetDialogBusy(bool on) { busy_ += on ? 1 : -1; }
  // The product is installed and enabled for this user.
  bool IsProductActive() const;
  // A box through the prompt service (system-modal for an uninstall from the entry);
  // 1 for Yes, 2 for any other answer.
  int MessageBox(const std::string& prompt_id, const std::string& text, uint32_t style, uint32_t help = 0);
  // Records a request to restart the computer and tells the user; never restarts.
  int RestartWindows();
  bool StartProxyWithRetry();
  void StopProxy(bool force);
  void Shutdown(bool stop);
  void ApplyFeatureSwitches();
  void RecreateTrayIcon();
  void LoadMenuIcon();
  // Re-reads "Cfg.cfg" into the profile and the feature list.
  void ReadProfile();
  std::vector<TrayMenuItem> BuildTrayMenu();
  void UpdateTrayIcon();
  void SetTrayAnimation(bool on);
  void StopTrayAnimation();
  void AddTrayIcon();
  void RemoveTrayIcon();
  // Off: no tray icon at all (root's maintenance jobs: the tray belongs to the desktop
  // user, whose own icon shows there).
  void SetTrayAllowed(bool allowed) { tray_allowed_ = allowed; }
  // Opens the settings sheet (code 32777; the tray's "&Settings" and double click).
  void ShowSettingsSheet(SheetShow how = SheetShow::kNormal);
  void SetUninstallUnderWay(bool on) { uninstall_under_way_ = on; }
  // The periodic state check: a changed "Cfg.cfg" is read again and the feature
  // switches applied. True when the file had changed.
  bool CheckProfileChanged();

  // Handles one message of the hidden window; its answer goes back to a waiting sender.
  int64_t OnWindowMessage(const WindowMessage& message);

  // The IPv4 addresses of a name, each "%lu;" of the address as stored in memory
  // (127.0.0.1 gives "16777343;"); empty when the name does not resolve in `timeout`.
  static std::string ResolveHostAddresses(const std::string& host, std::chrono::milliseconds timeout);
  // Compares two item texts: 1 equal, 0 the first sorts first, 2 otherwise; bit 0 of
  // flags: without regard to case.
  static int CompareItemTexts(const std::string& a, const std::string& b, unsigned flags);

  // The maintenance jobs, when they need the application object themselves.
  void SetMaintenance(IMaintenance* maintenance) { ports_.maintenance = maintenance; }

  // The channel between the copies of several logons (only with the multi-logon
  // switch on; without a channel each of these does nothing and returns 0 or false).
  void StartInstanceChannel();
  // Stops the listener and closes the channel; `stop_all_copies` first asks every
  // other copy to exit ("Global\KelvarionXpStop").
  void CloseChannel(bool stop_all_copies);
  void PublishInstanceState(bool force);
  void PublishStateIfChanged();
  bool SyncInstances();
  void SetInstanceActive(bool on);
  void TouchInstance();
  // Other copies that have the product enabled (dead ones pruned first).
  int CountActiveInstances();
  // Code -1500: re-reads the list and follows the others.
  void OnInstanceNotification(bool skip_actions);
  CInstanceChannel* channel() { return channel_.get(); }

  // State, for the program's other parts and for tests.
  int exit_code() const { return exit_code_; }
  bool is_leaving() const { return leaving_; }
  bool is_quiet() const { return quiet_; }
  bool is_silent() const { return silent_; }
  bool enable_after_install() const { return enable_after_install_; }
  bool uninstall_from_entry() const { return uninstall_from_entry_; }
  bool uninstall_under_way() const { return uninstall_under_way_; }
  bool maintenance() const { return maintenance_; }
  bool tray_added() const { return tray_added_; }
  const std::string& menu_icon_path() const { return menu_icon_path_; }
  KvrNotifier* notifier() { return notifier_.get(); }
  const CInteractionProfile& profile() const { return profile_; }
  void set_args_for_test(const std::vector<std::string>& args);

 private:
  struct CodeEntry;
  static const CodeEntry* FindCode(int64_t code);

  bool CreateNotifierOrHandOver();
  std::string ProductKey() const;
  bool PassesParentalGate();

  // Code handlers.
  void OnShowSettings(int64_t);
  void OnShowAllPages(int64_t);
  void OnShowStatus(int64_t);
  void OnRereadSettings(int64_t);
  void OnShowSpeed(int64_t value);
  void OnStop(int64_t);
  void OnRepair(int64_t mode);
  void OnEnable(int64_t);
  void OnDisable(int64_t);
  void OnRestartProxy(int64_t);
  void OnNewUserProfile(int64_t);
  void OnSoftwareConflict(int64_t);
  void OnUnsupportedOperation(int64_t);
  void OnResolveHost(int64_t);
  void OnPopupSuppressed(int64_t value);
  void OnActivityOn(int64_t);
  void OnActivityOff(int64_t);
  void OnSetPlus(int64_t value);
  void OnProfileChanged(int64_t);
  void OnRunUpdate(int64_t);
  void OnInstance(int64_t);
  void OnMailNotice(int64_t);
  int ProxyState() const;

  UiPorts ports_;
  TimerService& timers_;
  std::function<void(int)> quit_;
  std::unique_ptr<KvrNotifier> notifier_;
  uint32_t ui_message_ = 0;

  std::vector<std::string> args_;
  std::string command_line_;
  CInteractionProfile profile_;
  std::optional<CInteractionProfile::FileStamp> switches_file_stamp_;  // "Cfg.cfg" when the switches were applied
  bool modules_read_ = false;
  std::map<std::string, bool> features_;  // lower-cased names

  int exit_code_ = 0;
  int64_t start_time_ = 0;
  int busy_ = 0;  // the main dialog's busy flag, counted across nested handlers
  bool busy_with_sheet_ = false;
  bool quiet_ = false;
  bool silent_ = false;
  bool leaving_ = false;
  bool maintenance_ = false;
  bool tray_added_ = false;
  bool tray_allowed_ = true;
  bool install_status_pending_ = false;
  bool enable_after_install_ = true;
  bool uninstall_from_entry_ = false;
  bool automatic_start_ = false;  // "/Automation": the login's or another program's start
  bool uninstall_under_way_ = false;
  bool warning_on_screen_ = false;
  bool install_in_command_line_ = false;
  bool animating_ = false;
  int animation_frame_ = 0;
  bool menu_icon_loaded_ = false;
  std::string menu_icon_path_;
  struct AppEvent;
  std::unique_ptr<AppEvent> app_event_;
  std::unique_ptr<CInstanceChannel> channel_;
  MailNoticeDisplay mail_notices_;
};

}  // namespace kv
