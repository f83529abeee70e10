/*
 * Each fake keeps a reference to a CallLog owned by the test and appends one string per call it
 * receives, so a test can compare the log with an expected list; the log must outlive the fakes.
 * The public fields (features, adBlockBrand, machineKeys, installSucceeds, restart, removed) are
 * set by a test before the call to steer what the fakes answer. BoundModelTest writes the
 * product's registry values, binds the model to FakeApp and FakeProxy, loads it and then clears
 * the log, so each test sees only the calls it causes itself.
 */
#pragma once
// Recording stand-ins for what the settings sheet and the setup wizard reach: the
// application (features, menu, commands, help), the installation steps and the scanner.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "KvUi/settings/sheet/ISheetHost.h"
#include "KvUi/settings/sheet/IToolsScanner.h"
#include "KvUi/settings/sheet/IWizardSteps.h"
#include "KvUi/shell/PromptService.h"
#include "platform/RegistryKey.h"
#include "tests/settings/ModelFakes.h"
#include "tests/support/TestSupport.h"

namespace kvtest {

class FakeSheetHost : public kv::ISheetHost {
 public:
  explicit FakeSheetHost(CallLog& log) : log_(log) {}
  // The set holds std::string and has no transparent comparator, so the string_view has to be
  // copied into a std::string before the lookup.
  bool IsFeatureEnabled(std::string_view name) const override { return features.count(std::string(name)) != 0; }
  bool AllowsAdBlocking() const override { return adBlockBrand; }
  bool CanOpenMachineKeys() override { return machineKeys; }
  std::vector<kv::TrayMenuItem> BuildMenu() override {
    log_.push_back("host.BuildMenu");
    // The braces between the first and second items give a value-initialized item, so the returned
    // menu holds four entries.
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
    // Every install reports the same six positions in rising order, whether or not it succeeds.
    for (int at : {0, 50, 70, 80, 90, 100}) w.SetProgress(at);
    // The status is 1 on success and 0 on failure, and the text is chosen by the same flag.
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
    // The bools print as digits, so a call with interactive true, spywareMode false and saveLog
    // true logs "scanner.Scan 101".
    log_.push_back("scanner.Scan " + std::to_string(interactive) + std::to_string(spywareMode) + std::to_string(saveLog));
    removed = true;
  }
  void ShowUndoList(bool spywareMode) override { log_.push_back("scanner.Undo " + std::to_string(spywareMode)); }
  void ClearHistory(bool spywareMode) override {
    log_.push_back("scanner.Clear " + std::to_string(spywareMode));
    removed = false;
  }
  // The mode argument is ignored: the answer depends only on whether the last call was a scan or a
  // clear.
  bool HasRemovedList(bool) override { return removed; }

  bool removed = false;

 private:
  CallLog& log_;
};

// Every message box answered "ok" and written to the log as "prompt <id>: <text>".
class RecordingPrompts : public kv::ScriptedPromptService {
 public:
  explicit RecordingPrompts(CallLog& log) : ScriptedPromptService(*kv::PromptAnswers::Parse("")) {
    // The handler captures the log by reference, so the log must outlive this object.
    SetUnexpectedHandler([&log](const kv::Prompt& p) {
      log.push_back("prompt " + p.id + ": " + p.text);
      return kv::PromptAnswer::kOk;
    });
    kv::InstallPromptService(this);
  }
  // Removes the service from the global slot on destruction, so no later prompt reaches a
  // destroyed object.
  ~RecordingPrompts() override { kv::InstallPromptService(nullptr); }
};

// An installed product, enabled for this user, with a bound model whose proxy runs; each
// test in a KV_ROOT of its own.
class BoundModelTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "SOFTWARE\\tolvenmarkgate_accel";

  // Members are built in declaration order, so root exists before the body writes keys. The
  // machine key gets Status "Ok" and the user key gets State "Enabled" before the load.
  BoundModelTest() : app(log), proxy(log), model(&app) {
    kv::RegistryKey::Create(kv::RegistryHive::LocalMachine, kKey)->SetString("Status", "Ok");
    kv::RegistryKey::Create(kv::RegistryHive::CurrentUser, kKey)->SetString("State", "Enabled");
    model.SetProxyControl(&proxy);
    proxy.running = true;
    EXPECT_TRUE(model.LoadFromRegistry());
    log.clear();
  }

  // A DWORD below the machine's product key (or its subkey); 0xDEAD when missing.
  static uint32_t Stored(const char* name, const std::string& sub = {}) {
    // A subkey is joined to the product key with a backslash, for example
    // "SOFTWARE\\tolvenmarkgate_accel\\Adv".
    auto key = kv::RegistryKey::Open(kv::RegistryHive::LocalMachine, sub.empty() ? kKey : std::string(kKey) + "\\" + sub);
    if (!key.ok()) return 0xDEAD;
    auto v = key->GetDword(name);
    return v.ok() ? *v : 0xDEAD;
  }

  // Declared first so it is constructed before, and destroyed after, every member that touches the
  // registry.
  KvRootScope root;
  CallLog log;
  FakeApp app;
  FakeProxy proxy;
  kv::CModel model;
};

}  // namespace kvtest
