#pragma once
// The settings model as the shell's application object reaches it (IShellModel).
#include "KvUi/settings/CModel.h"
#include "KvUi/shell/UiPorts.h"

namespace kv {

class ShellModelPort : public IShellModel {
 public:
  explicit ShellModelPort(CModel& model) : model_(model) {}

  bool StartProxy() override { return model_.StartProxy(); }
  bool RestartProxy() override { return model_.RestartProxy(); }
  bool StopProxy(bool force) override { return model_.StopProxy(force); }
  void ReloadStatus() override { model_.ReloadStatus(); }
  void RereadSettings() override { model_.CheckSettingsKey(); }
  void SetSpeed(int speed) override { model_.SetSpeed(speed); }
  void CountSuppressedPopup(int value) override { model_.CountSuppressedPopup(value); }
  int GetKillPopupsChoice() const override { return model_.GetKillPopupsChoice(); }
  void ApplyKillPopupsChoice(int choice) override { model_.ApplyKillPopupsChoice(choice); }
  bool IsActive() const override { return model_.IsActive(); }
  bool IsStatusOk() const override { return model_.IsStatusOk(); }
  // The installation status is present and not "Not installed".
  bool IsInstalled() const override { return model_.IsBound(); }
  // This user's status text ("State").
  std::string GetStatusText() const override { return model_.userStatus.statusText; }
  std::string GetSpeedText() const override { return model_.status.speedText; }
  bool ShowsSpeed() const override { return model_.GetDetailedStatus() != 0; }
  // The browser's extra item: the toolbar button with the icon and the text.
  void SetBrowserMenuItem(const std::string& text, const std::string& url, const std::string& iconFile) override;
  void RemoveBrowserMenuItem() override;
  // Acceleration: EnableAcceleration; ad blocking: AdsRemoval; protection: MaximumPrivacy
  // ("Maximum Privacy Protection").
  void ApplyFeatureSwitches(bool acceleration, bool adBlock, bool protection) override;

 private:
  CModel& model_;
};

}  // namespace kv
