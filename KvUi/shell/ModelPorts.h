#pragma once
// The program's wiring of the settings model to the shell: enabling and the
// maintenance jobs through the model, and the shell's application object as the
// model's application interface. (The model port itself is the settings' own
// ShellModelPort.)
#include <string>

#include "KvUi/settings/CModel.h"
#include "KvUi/settings/IUiApp.h"
#include "KvUi/shell/CUiApp.h"
#include "KvUi/shell/UiPorts.h"

namespace kv {

class ModelMaintenance : public IMaintenance {
 public:
  explicit ModelMaintenance(CModel& model) : model_(model) {}

  // Installing, uninstalling, repairing and updates are the maintenance jobs' own; until
  // they are wired here a job reports failure.
  bool Maintain(MaintainJob job, bool messages) override { return false; }
  void RepairFromWizard(int64_t mode) override {}
  bool Repair() override { return false; }
  void RunUpdate(const std::string& arguments) override {}
  void SetAccelerationEnabled(bool enable, bool messages) override;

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
