#pragma once
// The program's wiring of the shell's ports to the settings model (CModel) and of the
// model's application interface to the shell's application object.
#include <string>

#include "KvUi/settings/CModel.h"
#include "KvUi/settings/IUiApp.h"
#include "KvUi/shell/CUiApp.h"
#include "KvUi/shell/UiPorts.h"

namespace kv {

// The settings model as the shell's model port, and enabling through it.
class ModelPorts : public IShellModel, public IMaintenance {
 public:
  explicit ModelPorts(CModel& model) : model_(model) {}

  bool StartProxy() override { return model_.StartProxy(); }
  bool RestartProxy() override { return model_.RestartProxy(); }
  bool StopProxy(bool force) override { return model_.StopProxy(force); }
  void ReloadStatus() override { model_.ReloadStatus(); }
  void RereadSettings() override { (void)model_.CheckSettingsKey(); }
  void SetSpeed(int speed) override { model_.SetSpeed(speed); }
  void CountSuppressedPopup(int value) override { model_.CountSuppressedPopup(value); }
  int GetKillPopupsChoice() const override { return model_.GetKillPopupsChoice(); }
  void ApplyKillPopupsChoice(int choice) override { model_.ApplyKillPopupsChoice(choice); }
  bool IsActive() const override { return model_.IsActive(); }
  bool IsStatusOk() const override { return model_.IsStatusOk(); }
  bool IsInstalled() const override { return model_.IsBound(); }
  // This user's status text ("State").
  std::string GetStatusText() const override { return model_.userStatus.statusText; }
  std::string GetSpeedText() const override { return model_.status.speedText; }
  bool ShowsSpeed() const override { return model_.GetDetailedStatus() != 0; }
  void SetBrowserMenuItem(const std::string& text, const std::string& url, const std::string& icon) override;
  void RemoveBrowserMenuItem() override;
  void ApplyFeatureSwitches(bool acceleration, bool ad_block, bool protection) override;

  // Installing, uninstalling, repairing and updates are the maintenance jobs' own; until
  // they are wired here a job reports failure.
  bool Maintain(MaintainJob job, bool messages) override;
  void RepairFromWizard(int64_t mode) override {}
  bool Repair() override { return false; }
  void SetAccelerationEnabled(bool enable, bool messages) override;
  void RunUpdate(const std::string& arguments) override {}

 private:
  CModel& model_;
};

// The shell's application object as the model's application interface. The instance
// channel between logons is never started, so no other copy is ever listed.
class UiAppBridge : public IUiApp {
 public:
  explicit UiAppBridge(CUiApp& app) : app_(app) {}
  std::string GetProductId() const override;
  std::string GetCommandLine() const override { return app_.GetCommandLine(); }
  bool IsFeatureEnabled(const std::string& name) const override { return app_.IsFeatureEnabled(name); }
  std::string GetMenuIconFileName() const override { return app_.profile().GetMenuIconFileName(); }
  std::string GetSpywareDbFileName() const override { return app_.profile().GetSpDbFileName(); }
  void AddTrayIcon() override { app_.AddTrayIcon(); }
  void RemoveTrayIcon() override { app_.RemoveTrayIcon(); }
  void RefreshTrayIcon() override { app_.UpdateTrayIcon(); }
  void HandleInstanceNotification() override {}
  bool IsOtherInstanceListed() override { return false; }
  int CountActiveInstances() override { return 0; }
  void PublishInstanceState(bool) override {}
  void TouchInstance() override {}
  void SetInstanceActive(bool) override {}
  void OnProxyEnded() override { app_.UpdateTrayIcon(); }

 private:
  CUiApp& app_;
};

}  // namespace kv
