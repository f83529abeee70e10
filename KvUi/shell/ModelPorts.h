#pragma once
// The program's wiring of the shell's ports to the settings model (CModel) and of the
// model's application interface to the shell's application object.
#include <string>

#include "KvUi/settings/CModel.h"
#include "KvUi/settings/IUiApp.h"
#include "KvUi/shell/CUiApp.h"
#include "KvUi/shell/MaintenancePorts.h"
#include "KvUi/shell/UiPorts.h"

namespace kv {

// The settings model as the shell's model port.
class ModelPorts : public IShellModel {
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
  bool IsProxyRunning() override { return model_.IsProxyRunning(); }
  bool IsStatusOk() const override { return model_.IsStatusOk(); }
  bool IsInstalled() const override { return model_.IsBound(); }
  // This user's status text ("State").
  std::string GetStatusText() const override { return model_.userStatus.statusText; }
  std::string GetSpeedText() const override { return model_.status.speedText; }
  bool ShowsSpeed() const override { return model_.GetDetailedStatus() != 0; }
  void SetBrowserMenuItem(const std::string& text, const std::string& url, const std::string& icon) override;
  void RemoveBrowserMenuItem() override;
  void ApplyFeatureSwitches(bool acceleration, bool ad_block, bool protection) override;


 private:
  CModel& model_;
};

// The settings model as the maintenance jobs use it. The model keeps no restart request
// or browser version of its own: those answer "none"; the extra text names the files an
// uninstall could not remove.
class ModelInstallActions : public IInstallActions {
 public:
  explicit ModelInstallActions(CModel& model) : model_(model) {}
  bool InstallService() override { return model_.InstallService(); }
  bool UninstallService() override { return model_.UninstallService(); }
  // The wizard's pages hand the connection type to the model themselves.
  bool ReinstallService(int, const std::string&) override { return model_.ReinstallService(); }
  void RemoveInstalledFiles() override { model_.RemoveInstalledFiles(); }
  bool WantsRestart() override { return false; }
  std::string GetExtraText() override {
    std::string text;
    for (const auto& file : model_.LeftBehind()) text += "\n" + file;
    return text.empty() ? text : "\n\nThese files could not be removed:" + text;
  }
  bool HasIe5() override { return false; }
  bool Enable() override { return model_.Enable(); }
  bool Disable() override {
    model_.Disable();
    return true;
  }
  bool IsActive() override { return model_.IsActive(); }
  bool StartProxy() override { return model_.StartProxy(); }
  bool NotifyParametersChanged() override { return model_.NotifyParametersChanged(); }
  void RefreshPagesAndRecords() override {
    model_.UpdatePagesExcept(nullptr);
    model_.NotifyRecordsExcept(nullptr);
  }
  bool RegisterAddin(const std::filesystem::path& file) override { return RegisterComServer(file, true); }
  std::filesystem::path GetProgramFolder() override { return model_.GetProgramFolder(); }

 private:
  CModel& model_;
};

// The setup wizard (CKelvarionWizard) for the maintenance jobs: one run each.
class SetupWizards : public IWizardFactory {
 public:
  explicit SetupWizards(CModel& model) : model_(model) {}
  std::unique_ptr<IWizard> Create(bool repair, bool silent, IWizardSteps& steps) override;

 private:
  CModel& model_;
};

// The update this copy downloaded and checked (the download worker's record).
class CheckedUpdate : public IDownloadedUpdate {
 public:
  bool IsVerified(const std::filesystem::path& file) override;
};

// The shell's application object as the model's application interface.
class UiAppBridge : public IUiApp {
 public:
  explicit UiAppBridge(CUiApp& app) : app_(app) {}
  std::string GetProductId() const override;
  std::string GetCommandLine() const override { return app_.GetCommandLine(); }
  bool IsFeatureEnabled(const std::string& name) const override { return app_.IsFeatureEnabled(name); }
  void AddTrayIcon() override { app_.AddTrayIcon(); }
  void RemoveTrayIcon() override { app_.RemoveTrayIcon(); }
  void RefreshTrayIcon() override { app_.UpdateTrayIcon(); }
  void HandleInstanceNotification() override { app_.OnInstanceNotification(false); }
  bool IsOtherInstanceListed() override;
  int CountActiveInstances() override { return app_.CountActiveInstances(); }
  void PublishInstanceState(bool force) override { app_.PublishInstanceState(force); }
  void TouchInstance() override { app_.TouchInstance(); }
  void SetInstanceActive(bool on) override { app_.SetInstanceActive(on); }
  void OnProxyEnded() override { app_.UpdateTrayIcon(); }

 private:
  CUiApp& app_;
};

}  // namespace kv
