/*
 * One object implements all six port interfaces and fills every slot of UiPorts with itself. Each
 * command-like call becomes one text line passed to the sink given to the constructor, while
 * queries return public fields that a test sets before the shell runs. When `proxy` is set,
 * starting, restarting, stopping and the running query go to that ProxyControl; otherwise they
 * return fixed answers. The sink is called synchronously, so a test's log vector grows in call
 * order.
 */
#pragma once
// Recording stand-ins of the parts of the user interface that the shell reaches
// through its ports: each call is logged as one line ("model StartProxy",
// "maintain install 1" ...), and answers come from settable fields.
#include <functional>
#include <string>
#include <utility>

#include "KvUi/shell/ProxyControl.h"
#include "KvUi/shell/UiPorts.h"

namespace kvtest {

class RecordingPorts : public kv::IShellModel,
                       public kv::IMaintenance,
                       public kv::ITray,
                       public kv::ISettingsSheet,
                       public kv::IParentalControl,
                       public kv::ITimedJobs {
 public:
  using Sink = std::function<void(const std::string&)>;
  // The sink is taken by value and moved in, so a lambda capturing a test's local log must outlive
  // this object.
  explicit RecordingPorts(Sink sink) : sink_(std::move(sink)) {}

  // The same object fills all six slots, so the returned UiPorts is valid only while this
  // RecordingPorts lives.
  kv::UiPorts Ports() { return kv::UiPorts{this, this, this, this, this, this}; }

  // Answers.
  bool maintain_ok = true;
  // Read only by RestartProxy when no real proxy is attached.
  bool restart_ok = true;
  bool parental_applies = false;
  bool password_ok = false;
  bool active = false;
  bool proxy_running = false;  // a stop without a real proxy ends it
  bool installed = true;
  bool machine_rights = true;
  bool status_ok = true;
  std::string status_text = "Ok";
  std::string speed_text;
  bool tray_lost = false;  // the tray host lost the icon
  bool tray_host = true;   // the desktop has a tray host
  int kill_popups_choice = 1;
  // When set, the proxy calls act on a real proxy as well.
  kv::ProxyControl* proxy = nullptr;

  // IShellModel
  bool StartProxy() override {
    Log("model StartProxy");
    // Without a real proxy a start always succeeds and leaves proxy_running as it was.
    return proxy ? proxy->Start() : true;
  }
  bool RestartProxy() override {
    Log("model RestartProxy");
    // Restart is a stop followed by a start; a failed stop skips the start and returns false.
    if (proxy) return proxy->Stop() && proxy->Start();
    return restart_ok;
  }
  bool IsProxyRunning() override { return proxy ? proxy->IsRunning() : proxy_running; }
  // proxy_running is cleared even when a real proxy is attached, so a later detach would still
  // read false. `force` is logged as 0 or 1.
  bool StopProxy(bool force) override {
    Log("model StopProxy " + std::to_string(force));
    proxy_running = false;
    return proxy ? proxy->Stop() : true;
  }
  void ReloadStatus() override { Log("model ReloadStatus"); }
  void RereadSettings() override { Log("model RereadSettings"); }
  void SetSpeed(int speed) override { Log("model SetSpeed " + std::to_string(speed)); }
  void CountSuppressedPopup(int value) override { Log("model CountSuppressedPopup " + std::to_string(value)); }
  int GetKillPopupsChoice() const override { return kill_popups_choice; }
  // The choice is stored, so a later GetKillPopupsChoice returns what the shell applied.
  void ApplyKillPopupsChoice(int choice) override {
    Log("model ApplyKillPopupsChoice " + std::to_string(choice));
    kill_popups_choice = choice;
  }
  bool IsActive() const override { return active; }
  bool IsStatusOk() const override { return status_ok; }
  bool IsInstalled() const override { return installed; }
  std::string GetStatusText() const override { return status_text; }
  std::string GetSpeedText() const override { return speed_text; }
  bool ShowsSpeed() const override { return true; }
  void SetBrowserMenuItem(const std::string& text, const std::string& url, const std::string& icon) override {
    Log("model SetBrowserMenuItem " + text + " " + url + " " + icon);
  }
  void RemoveBrowserMenuItem() override { Log("model RemoveBrowserMenuItem"); }
  // The three flags are logged as three digits with no separator, e.g. true, false, true gives
  // "model ApplyFeatureSwitches 101".
  void ApplyFeatureSwitches(bool a, bool b, bool p) override {
    Log("model ApplyFeatureSwitches " + std::to_string(a) + std::to_string(b) + std::to_string(p));
  }

  // IMaintenance
  bool Maintain(kv::MaintainJob job, bool messages) override {
    // Any job other than kInstall is logged as "uninstall"; `messages` follows as 0 or 1.
    Log(std::string("maintain ") + (job == kv::MaintainJob::kInstall ? "install " : "uninstall ") +
        std::to_string(messages));
    return maintain_ok;
  }
  void RepairFromWizard(int64_t mode) override { Log("maintain repair " + std::to_string(mode)); }
  void SetAccelerationEnabled(bool enable, bool messages) override {
    Log("maintain SetAccelerationEnabled " + std::to_string(enable) + " " + std::to_string(messages));
  }
  void RunUpdate(const std::string& args) override { Log("maintain RunUpdate " + args); }
  // Repair shares maintain_ok with Maintain, so a test cannot fail one and pass the other.
  bool Repair() override {
    Log("maintain Repair");
    return maintain_ok;
  }

  // ITray
  void AddIcon() override { Log("tray add"); }
  void RemoveIcon() override { Log("tray remove"); }
  // Only the image number and tip text of the model reach the log.
  void Update(const kv::TrayModel& m) override {
    Log("tray update " + std::to_string(m.image) + " " + m.tip);
  }
  void ClosePopups() override { Log("tray ClosePopups"); }
  void BringPopupForward() override { Log("tray BringPopupForward"); }
  bool NeedsReAdding() const override { return tray_lost; }
  bool HasHost() const override { return tray_host; }
  void ShowNotice(const std::string& title, const std::string& text, bool warning) override {
    Log("tray notice " + std::string(warning ? "warning " : "information ") + title + ": " + text);
  }

  // ISettingsSheet
  void Show(kv::SheetShow how) override {
    // Any value other than kNormal and kAllPages is logged as "status".
    Log(std::string("sheet show ") +
        (how == kv::SheetShow::kNormal ? "normal" : how == kv::SheetShow::kAllPages ? "all" : "status"));
  }
  void ShowFeaturePages() override { Log("sheet features"); }
  void DestroyWindow() override { Log("sheet destroy"); }
  bool IsModal() const override { return false; }

  // IParentalControl
  bool AppliesToCurrentUser() override { return parental_applies; }
  // The answer is logged before it is returned, so a refused password still leaves a line.
  bool AskPassword() override {
    Log("parental password " + std::to_string(password_ok));
    return password_ok;
  }

  bool CanOpenMachineKeys() override { return machine_rights; }

  // ITimedJobs
  void Start() override { Log("jobs start"); }
  void Stop() override { Log("jobs stop"); }

 private:
  // Every logged line goes through here to the sink, unfiltered.
  void Log(const std::string& line) { sink_(line); }
  Sink sink_;
};

}  // namespace kvtest
