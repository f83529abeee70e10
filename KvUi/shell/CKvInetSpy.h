#pragma once
// The user interface's timed jobs: the configuration refresh, the upgrade offer with
// its download, the service's interaction windows and the parental-control integrity
// check. Everything here lives on the main thread (Qt allows widgets nowhere else);
// the downloads run on worker threads, whose results come back as commands queued to
// the main thread with the numbers below.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KvUi/shell/SpyJobs.h"
#include "KvUi/shell/TimerService.h"
#include "KvUi/shell/UiPorts.h"
#include "KvUi/shell/WebPage.h"
#include "common/CInteractionProfile.h"
#include "platform/MessageChannel.h"

class QObject;
class QSocketNotifier;

namespace kv {

class CPopupWnd;
class CUpgradeDlg;
class CWebDialog;
class ConfigRefreshWorker;
class IUrlOpener;
class NamedMutex;
class NetlinkWatch;
class StoreWatch;
class ProxyControl;
class UpdateDownloadWorker;

class CKvInetSpy : public ITimedJobs {
 public:
  // Commands (queued calls with these numbers).
  enum Command : int {
    kRefreshFinished = 32868,
    kDownloadFinished = 32869,
    kShowUpgrade = 32870,
    kRemind = 32872,
    kProgress = 32873,
    kStartDownload = 32874,
    kRunUpdate = 32875,
    kRefreshNow = 32980,
    kWindowClosed = 1126,
  };
  static constexpr int kTimerId = 2024;
  static constexpr int kTickMs = CSpyJob::kTickMs;
  // The longest the jobs sleep while one waits for a time of the calendar: the calendar
  // may be set, or the machine sleep, meanwhile.
  static constexpr std::chrono::milliseconds kLongestSleep{3600000};
  static constexpr const char* kUpgradeMutexName = "Global\\KvUpgradeMutex";
  // The message that refuses a downloaded update without the product's signature.
  static constexpr const char* kUnsignedUpdatePrompt = "update-unsigned";
  // ... and one signed for a version not newer than this program.
  static constexpr const char* kOldUpdatePrompt = "update-not-newer";
  // Codes of the registered message to the helper window.
  static constexpr int64_t kProfileChangedCode = -1200;
  static constexpr int64_t kRunUpdateCode = -1300;
  // How long a worker is waited for when it is stopped.
  static constexpr std::chrono::milliseconds kWorkerWait{2000};

  struct Ports {
    IShellModel* model = nullptr;   // the active and installed flags
    ProxyControl* proxy = nullptr;  // announces changed parameters
    WindowId helper;                // the application's helper window; empty: found by name
    bool upgrading_instance = false;
    // The feature switches of the application ([modules]); empty: the profile's own.
    std::function<bool(std::string_view)> feature_enabled;
    // Makes the page of a web dialog; empty: no web dialogs or page windows.
    WebPageFactory web_pages;
    IUrlOpener* opener = nullptr;
    // Replaces "%s" in the service's https addresses.
    std::string user_address;
  };

  CKvInetSpy(Ports ports, TimerService& timers);
  ~CKvInetSpy() override;
  CKvInetSpy(const CKvInetSpy&) = delete;
  CKvInetSpy& operator=(const CKvInetSpy&) = delete;

  // ITimedJobs: the thread's start and end.
  void Start() override;
  void Stop() override;
  // The application re-read a changed "Cfg.cfg": command 32868 with 0.
  void OnProfileReloaded() override;

  // Queues a command to the main thread; callable from any thread.
  void PostCommand(int command, int64_t lparam);
  // Handles one command (on the main thread).
  void OnCommand(int command, int64_t lparam);
  // One tick of timer 2024: every listed job that is due runs.
  void OnTimer();
  // Sets timer 2024 for the first tick at which a listed job may be due, counting the
  // ticks that passed since the last one: the ticks at which no job can be due are not
  // taken (with the network or the store unwatched, every tick is). Called after each
  // tick, after a command, and when the network or the store changed.
  void ScheduleTick();
  bool watches_store() const;

  // What the jobs ask.
  bool IsConnected() const;
  static int64_t Now();
  IShellModel* model() const { return ports_.model; }
  CInteractionProfile& profile() { return profile_; }
  // The last write time of "Cfg.cfg" in seconds; nothing when it is missing.
  static std::optional<int64_t> ProfileStamp();
  // What the jobs run.
  void StartRefresh();
  void RunInteraction();
  // True when the warning was given (the check then never runs again).
  bool CheckPControl();

  // State, for the program's other parts and for tests.
  const std::vector<CSpyJob*>& job_list() const { return list_; }
  CRefreshJob& refresh_job() { return *refresh_; }
  CUpgradeJob& upgrade_job() { return *upgrade_; }
  CInteractionJob& interaction_job() { return *interaction_; }
  CPControlJob& pcontrol_job() { return *pcontrol_; }
  CUpgradeDlg* upgrade_dialog() const { return upgrade_dlg_.get(); }
  CPopupWnd* popup() const { return popup_.get(); }
  CWebDialog* interaction_dialog() const { return interaction_dlg_.get(); }
  bool sliding_window_flag() const { return sliding_flag_; }
  bool dialog_flag() const { return dialog_flag_; }
  bool download_finished() const { return download_finished_; }
  bool refresh_running() const;
  bool download_running() const;
  int64_t upgrade_opened_time() const { return upgrade_opened_; }
  // The registry key path "SOFTWARE\<product id>".
  static std::string KeyPath();
  // "%s" in an address: the user's address text for https addresses, else "removed".
  static std::string FillAddress(const std::string& url, const std::string& user_address);

 private:
  void BuildJobs();
  void ReadInteractionFlags();
  void SetRefreshPeriod(bool loaded);
  void OnRefreshFinished(int64_t result);
  void OnDownloadFinished(int64_t result);
  void ShowUpgradeDialog();
  void OnRemind(int64_t choice);
  void StartDownload();
  void StopRefreshWorker();
  void StopDownloadWorker();
  void PostToHelper(int64_t code);
  void OnWindowClosed(int64_t window);
  void CloseInteractionWindows();
  std::optional<int64_t> ReadTime(const char* name) const;
  void WatchNetworkAndStore();
  // Counts `ticks` ticks at which no job was due.
  void SkipTicks(int64_t ticks);
  void WriteTime(const char* name, int64_t seconds) const;
  void DeleteValue(const char* name) const;

  Ports ports_;
  TimerService& timers_;
  std::unique_ptr<QObject> context_;
  uint32_t ui_message_ = 0;
  CInteractionProfile profile_;
  std::unique_ptr<NamedMutex> upgrade_mutex_;
  std::unique_ptr<ConfigRefreshWorker> refresh_worker_;
  std::unique_ptr<UpdateDownloadWorker> download_worker_;
  std::unique_ptr<CUpgradeDlg> upgrade_dlg_;
  std::unique_ptr<CPopupWnd> popup_;
  std::unique_ptr<CWebDialog> interaction_dlg_;

  std::unique_ptr<CRefreshJob> refresh_;
  std::unique_ptr<CUpgradeJob> upgrade_;
  std::unique_ptr<CInteractionJob> interaction_;
  std::unique_ptr<CPControlJob> pcontrol_;
  std::vector<CSpyJob*> list_;

  bool started_ = false;
  // The ticks: when the last one was (monotonic ms), and how many after it timer 2024 is
  // set for.
  uint64_t last_tick_ms_ = 0;
  int64_t armed_ticks_ = 0;
  std::unique_ptr<NetlinkWatch> network_;
  std::unique_ptr<StoreWatch> store_;
  std::unique_ptr<QSocketNotifier> network_notifier_;
  std::unique_ptr<QSocketNotifier> store_notifier_;
  bool sliding_flag_ = false;
  bool dialog_flag_ = false;
  bool download_finished_ = false;
  int64_t upgrade_opened_ = 0;
};

}  // namespace kv
