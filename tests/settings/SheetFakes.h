#pragma once
// Recording stand-ins for what the settings sheet and the setup wizard reach: the
// application (features, menu, commands, help), the installation steps and the scanner.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "KvUi/settings/sheet/ISheetHost.h"
#include "KvUi/settings/sheet/IToolsScanner.h"
#include "KvUi/settings/sheet/IWizardSteps.h"
#include "tests/settings/ModelFakes.h"

namespace kvtest {

class FakeSheetHost : public kv::ISheetHost {
 public:
  explicit FakeSheetHost(CallLog& log) : log_(log) {}
  bool IsFeatureEnabled(std::string_view name) const override { return features.count(std::string(name)) != 0; }
  bool AllowsAdBlocking() const override { return adBlockBrand; }
  bool CanOpenMachineKeys() override { return machineKeys; }
  std::vector<kv::TrayMenuItem> BuildMenu() override {
    log_.push_back("host.BuildMenu");
    return {{32773, "&Enable", true, false, ""}, {}, {32776, "&Repair", true, false, ""}, {16, "&About", true, false, ""}};
  }
  void PostCommand(int command) override { log_.push_back("host.PostCommand " + std::to_string(command)); }
  void ShowHelp(uint32_t context) override { log_.push_back("host.ShowHelp " + std::to_string(context)); }

  std::set<std::string> features{"Acceleration", "AccelerationAdv", "AdBlock", "ParentalControls", "AntiSpyware",
                                 "Protection"};
  bool adBlockBrand = true;
  bool machineKeys = true;

 private:
  CallLog& log_;
};

// The installation steps: the bar through 0, 50, 70, 80, 90, 100 and a result.
class FakeWizardSteps : public kv::IWizardSteps {
 public:
  explicit FakeWizardSteps(CallLog& log) : log_(log) {}
  bool InstallWithProgress(kv::IWizardProgress& w) override {
    log_.push_back("steps.Install country=" + w.GetCountry() + " ct=" + std::to_string(w.GetConnectionType()));
    w.BeginProgress(100);
    for (int at : {0, 50, 70, 80, 90, 100}) w.SetProgress(at);
    w.SetResult(installSucceeds ? "Installation successful." : "Installation failed.", installSucceeds ? 1 : 0);
    w.SetStatusText("Extra text.");
    if (restart) w.SetRestartWanted(true);
    return installSucceeds;
  }
  void RepairSetup(kv::IWizardProgress& w) override {
    log_.push_back("steps.Repair country=" + w.GetCountry());
    w.SetResult("Repaired.", 1);
  }

  bool installSucceeds = true;
  bool restart = false;

 private:
  CallLog& log_;
};

class FakeScanner : public kv::IToolsScanner {
 public:
  explicit FakeScanner(CallLog& log) : log_(log) {}
  void ScanAndShow(bool interactive, bool spywareMode, bool saveLog) override {
    log_.push_back("scanner.Scan " + std::to_string(interactive) + std::to_string(spywareMode) + std::to_string(saveLog));
    removed = true;
  }
  void ShowUndoList(bool spywareMode) override { log_.push_back("scanner.Undo " + std::to_string(spywareMode)); }
  void ClearHistory(bool spywareMode) override {
    log_.push_back("scanner.Clear " + std::to_string(spywareMode));
    removed = false;
  }
  bool HasRemovedList(bool) override { return removed; }

  bool removed = false;

 private:
  CallLog& log_;
};

}  // namespace kvtest
