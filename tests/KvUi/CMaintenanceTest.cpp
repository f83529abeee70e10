// The maintenance jobs with a fake model and wizard and scripted prompts: which texts
// and questions the user sees, what the model is asked to do, and when a restart of the
// computer is recorded.
#include "KvUi/shell/CMaintenance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KvUi/shell/CUiApp.h"
#include "KvUi/shell/PendingRenames.h"
#include "KvUi/shell/ResourceStrings.h"
#include "common/Brand.h"
#include "common/CUiRegistry.h"
#include "common/SetupFolder.h"
#include "common/StoredCountry.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "tests/KvUi/RecordingPorts.h"
#include "tests/KvUi/TestPrompts.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using kvtest::TestPrompts;

// The registry key under which the tests write and read InstallDirectory, Status and
// DesktopTargets, built from the product id.
const std::string kProductKey = std::string("SOFTWARE\\") + kv::ProductId();
// True when the test process runs with effective user id 0; the install and repair expectations
// then leave StartProxy out of the model calls.
const bool kRoot = ::geteuid() == 0;

// Each action is appended to the fixture's shared log in call order and returns its scripted flag,
// so model calls interleave with the ports' and wizard's lines in one list that the tables compare
// whole.
class FakeModel : public kv::IInstallActions {
 public:
  explicit FakeModel(Lines& log) : log_(log) {}
  // Every flag starts at success; tests change them per case and set them back at the end, since
  // the one model outlives all cases.
  bool install_ok = true, uninstall_ok = true, repair_ok = true, wants_restart = false, ie5 = false;
  bool enable_ok = true, disable_ok = true, active = true;
  std::string extra;
  fs::path program_folder;

  bool InstallService() override { return Log("InstallService", install_ok); }
  bool UninstallService() override { return Log("UninstallService", uninstall_ok); }
  bool ReinstallService(int type, const std::string& country) override {
    return Log("ReinstallService " + std::to_string(type) + " " + country, repair_ok);
  }
  void RemoveInstalledFiles() override { log_.push_back("RemoveInstalledFiles"); }
  // The queries below this point (restart, extra text, IE 5, active, folder) return without
  // logging, so expected call lists hold only actions.
  bool WantsRestart() override { return wants_restart; }
  std::string GetExtraText() override { return extra; }
  bool HasIe5() override { return ie5; }
  bool Enable() override { return Log("Enable", enable_ok); }
  bool Disable() override { return Log("Disable", disable_ok); }
  bool IsActive() override { return active; }
  bool StartProxy() override { return Log("StartProxy", true); }
  bool NotifyParametersChanged() override { return Log("NotifyParametersChanged", true); }
  void RefreshPagesAndRecords() override { log_.push_back("RefreshPagesAndRecords"); }
  bool RegisterAddin(const fs::path& file) override { return Log("RegisterAddin " + file.filename().string(), true); }
  fs::path GetProgramFolder() override { return program_folder; }

 private:
  // Records the line, then hands back the scripted result unchanged.
  bool Log(const std::string& line, bool result) {
    log_.push_back(line);
    return result;
  }
  Lines& log_;
};

// A wizard whose runs are scripted: "cancel", or "finish" (the finish page's step runs).
class FakeWizard : public kv::IWizard, public kv::IWizardProgress {
 public:
  // how is "cancel" or "finish"; repair chooses which step Run drives, RepairSetup or
  // InstallWithProgress.
  FakeWizard(std::string how, bool repair, kv::IWizardSteps& steps, Lines& log)
      : how_(std::move(how)), repair_(repair), steps_(steps), log_(log) {}
  // The wizard object is destroyed by the jobs after its run; copying the result text out here is
  // how the factory's last_result holds it afterwards.
  ~FakeWizard() override {
    if (result_out) *result_out = result;
  }
  // Logs e.g. "wizard install finish"; "cancel" returns kCancelled without running any step.
  kv::WizardEnd Run() override {
    log_.push_back(std::string("wizard ") + (repair_ ? "repair " : "install ") + how_);
    if (how_ == "cancel") return kv::WizardEnd::kCancelled;
    if (repair_) {
      steps_.RepairSetup(*this);
    } else {
      (void)steps_.InstallWithProgress(*this);
    }
    // Only a status of 0 counts as failure: SetResult(text, 1) gives kFinished, and a step that
    // never called SetResult leaves -1, which also gives kFinished.
    return result_status == 0 ? kv::WizardEnd::kFailed : kv::WizardEnd::kFinished;
  }
  bool RestartWanted() const override { return restart; }
  void BeginProgress(int range) override { bar.push_back(range); }
  void SetProgress(int position) override { bar.push_back(position); }
  void SetStatusText(const std::string& text) override { status = text; }
  void SetResult(const std::string& text, int s) override {
    result_status = s;
    result = text;
  }
  void SetRestartWanted(bool wanted) override { restart = wanted; }
  // These two values are what reach the model, seen as "ReinstallService 2 XX" in the repair test.
  int GetConnectionType() const override { return 2; }
  std::string GetCountry() const override { return "XX"; }

  // bar holds BeginProgress's range first, then each position in order, e.g. {100, 50, 70, 80, 90,
  // 100}.
  std::vector<int> bar;
  std::string status, result;
  int result_status = -1;
  bool restart = false;
  std::string* result_out = nullptr;  // gets the result text when the run is over

 private:
  std::string how_;
  bool repair_;
  kv::IWizardSteps& steps_;
  Lines& log_;
};

// Each Create takes the next scripted run from runs, or "finish" once the script is used up; a
// silent wizard adds "wizard silent" to the log.
class FakeWizards : public kv::IWizardFactory {
 public:
  explicit FakeWizards(Lines& log) : log_(log) {}
  std::deque<std::string> runs;
  std::string last_result;
  // The steps are the jobs object itself, so a "finish" run calls back into CMaintenance.
  std::unique_ptr<kv::IWizard> Create(bool repair, bool silent, kv::IWizardSteps& steps) override {
    const std::string how = runs.empty() ? "finish" : runs.front();
    if (!runs.empty()) runs.pop_front();
    if (silent) log_.push_back("wizard silent");
    auto w = std::make_unique<FakeWizard>(how, repair, steps, log_);
    w->result_out = &last_result;
    return w;
  }

 private:
  Lines& log_;
};

// log_ is shared by the ports, model and wizards; clock_ is declared before scoped_clock_ so the
// clock exists when the scope installs it, and root_ comes first so its folder exists for the
// constructor.
class CMaintenanceTest : public ::testing::Test {
 protected:
  CMaintenanceTest()
      : ports_([this](const std::string& l) { log_.push_back(l); }), model_(log_), wizards_(log_), clock_(0) {
    // The program folder lives under the fixture's root and is created so path comparisons against
    // it succeed.
    model_.program_folder = root_.path() / "bin";
    fs::create_directories(model_.program_folder);
  }

  // A fresh application object and jobs over the same fakes.
  void Make(const std::vector<std::string>& args) {
    // The old jobs go before the application object they were built over is replaced.
    maintenance_.reset();
    app_ = std::make_unique<kv::CUiApp>(ports_.Ports(), timers_);
    app_->SetQuit([](int) {});
    app_->set_args_for_test(args);
    maintenance_ = std::make_unique<kv::CMaintenance>(*app_, ports_.Ports(), kv::MaintenancePorts{&model_, &wizards_});
    // The enabled notice shows up as the log line "enabled notice" in the expected call lists.
    maintenance_->SetEnabledNotice([this] { log_.push_back("enabled notice"); });
    // The jobs of a desktop user (root's job is tested on its own below).
    maintenance_->SetRootJob(false);
    // Commands that reach the application are passed on to these jobs.
    app_->SetMaintenance(maintenance_.get());
  }
  // A restart counts as recorded when the marker file exists in the product's state folder.
  bool RestartRecorded() const { return fs::exists(kv::ProductStateFolder() / "restart-requested"); }
  bool Logged(const std::string& line) const { return std::count(log_.begin(), log_.end(), line) > 0; }
  // An ASSERT in this helper only leaves the helper, not the calling test.
  void SetInstallDirectory(const fs::path& folder) {
    kv::CUiRegistry key(0);
    ASSERT_TRUE(key.Open(kProductKey, true));
    key.SetString("InstallDirectory", folder.string());
  }

  kvtest::KvRootScope root_;
  Lines log_;
  kvtest::RecordingPorts ports_;
  FakeModel model_;
  FakeWizards wizards_;
  kv::ManualClock clock_;
  kv::ScopedClock scoped_clock_{clock_};
  kv::ManualTimerService timers_;
  std::unique_ptr<kv::CUiApp> app_;
  std::unique_ptr<kv::CMaintenance> maintenance_;
};

TEST_F(CMaintenanceTest, UninstallTable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool messages, rights, uninstall_ok, wants_restart;
    const char* answers;
    Lines prompts;
    bool restart_recorded;
  };
  // Fields: switches, messages, rights, uninstall result, restart wanted, scripted answers,
  // expected prompts, restart recorded. "Yes" to 1125 leads to the restart-requested prompt and
  // the marker; with /SILENT the question still shows but nothing is recorded.
  const Case cases[] = {
      {"silent, restart needed: asked, never restarted", {"/uninstall", "/SILENT"}, true, true, true, true,
       "1125 yes\n", {"1125"}, false},
      {"restart needed, No", {"/uninstall"}, true, true, true, true, "1125 no\n", {"1125"}, false},
      {"restart needed, Yes", {"/uninstall"}, true, true, true, true, "1125 yes\nrestart-requested ok\n",
       {"1125", "restart-requested"}, true},
      {"no restart", {"/uninstall"}, true, true, true, false, "1123 ok\n", {"1123"}, false},
      {"failed", {"/uninstall"}, true, true, false, true, "1124 ok\n", {"1124"}, false},
      {"without messages", {"/UNINSTALL"}, false, true, true, true, "", {}, false},
      {"no rights: only 1133", {"/uninstall"}, true, false, true, true, "1133 ok\n", {"1133"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root per case, so a restart marker or registry value from one case never leaks into
    // the next.
    kvtest::KvRootScope scope;
    log_.clear();
    ports_.machine_rights = c.rights;
    model_.uninstall_ok = c.uninstall_ok;
    model_.wants_restart = c.wants_restart;
    // The extra text is appended right after the result message, as the expected text below
    // rebuilds it.
    model_.extra = " (extra)";
    TestPrompts prompts(c.answers);
    Make(c.args);
    const bool ok = maintenance_->Maintain(kv::MaintainJob::kUninstall, c.messages);
    // The job succeeds only with rights and a working uninstall.
    EXPECT_EQ(ok, c.rights && c.uninstall_ok);
    EXPECT_EQ(prompts.shown, c.prompts);
    EXPECT_EQ(RestartRecorded(), c.restart_recorded);
    // Without rights the model is never asked to uninstall; the user sees only 1133.
    EXPECT_EQ(Logged("UninstallService"), c.rights);
    if (c.messages && c.rights) {
      const char* name = kv::GetBrand().GetProductName();
      // E.g. success with restart: message 1123 with the product name, " (extra)", a blank line,
      // the running-programs note, then string 1125.
      std::string text = kv::FormatResString(c.uninstall_ok ? 1123 : 1124, {name}) + " (extra)";
      // A removal that worked says what still takes a new login.
      if (c.uninstall_ok) text += std::string("\n\n") + kv::CMaintenance::kRunningProgramsNote;
      if (c.uninstall_ok && c.wants_restart) text += kv::LoadResString(1125);
      EXPECT_EQ(prompts.texts.at(0), text);
    }
  }
}

// Files are removed only when the recorded InstallDirectory resolves to the running program's
// folder.
TEST_F(CMaintenanceTest, UninstallRemovesFilesOnlyFromTheRunningProductsFolder) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& program)> install_dir;
    bool removes;
  };
  // A link and a trailing dot resolve to the same folder and remove; a parent, a missing folder or
  // no value do not.
  const Case cases[] = {
      {"the program folder", [](const fs::path& p) { return p; }, true},
      {"the same through a link",
       [](const fs::path& p) {
         // create_directory_symlink throws if "link" already exists; the per-case root below keeps
         // each case's folder new.
         fs::create_directory_symlink(p, p.parent_path() / "link");
         return p.parent_path() / "link";
       },
       true},
      {"the same with a dot", [](const fs::path& p) { return p / "."; }, true},
      {"another folder", [](const fs::path& p) { return p.parent_path(); }, false},
      {"a missing folder", [](const fs::path& p) { return p / "gone"; }, false},
      {"not set", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope scope;
    // The model's folder moves into this case's root, so each case starts from an empty folder.
    model_.program_folder = scope.path() / "bin";
    fs::create_directories(model_.program_folder);
    if (c.install_dir) SetInstallDirectory(c.install_dir(model_.program_folder));
    // The country is stored first so the check below shows the uninstall clears it in every case,
    // removal or not.
    ASSERT_TRUE(kv::StoreCountry("DE"));
    log_.clear();
    TestPrompts prompts("1123 ok\n");
    Make({"/uninstall"});
    EXPECT_TRUE(maintenance_->Maintain(kv::MaintainJob::kUninstall, true));
    EXPECT_EQ(Logged("RemoveInstalledFiles"), c.removes);
    // The next installation asks the country again.
    EXPECT_EQ(kv::StoredCountry(), "");
  }
}

// The old copy's removal in an upgrade keeps what setup was told for the new copy; the
// removal of the product forgets it.
TEST_F(CMaintenanceTest, UpgradeRemovalKeepsTheCountryAndTheDesktopEffects) {
  // With /UPGRADE the country, setup folder and DesktopTargets survive; without it all are
  // forgotten. Status goes in both.
  for (const char* switches : {"/UNREGSERVER /UNINSTALL /UPGRADE", "/UNREGSERVER /UNINSTALL"}) {
    SCOPED_TRACE(switches);
    kvtest::KvRootScope scope;
    ASSERT_TRUE(kv::StoreCountry("DE"));
    ASSERT_TRUE(kv::StoreSetupFolder(scope.str()));
    {
      kv::CUiRegistry key(0);
      ASSERT_TRUE(key.Open(kProductKey, true));
      ASSERT_TRUE(key.SetDword("DesktopTargets", 7));
      key.SetString("Status", "Ok");
    }
    TestPrompts prompts("");
    std::vector<std::string> args;
    // Splits on single blanks: "/UNREGSERVER /UNINSTALL" gives two args; at the last word find
    // returns npos, substr takes the rest and the loop ends.
    for (std::string rest = switches; !rest.empty();) {
      const size_t blank = rest.find(' ');
      args.push_back(rest.substr(0, blank));
      rest = blank == std::string::npos ? "" : rest.substr(blank + 1);
    }
    Make(args);
    EXPECT_TRUE(maintenance_->Maintain(kv::MaintainJob::kUninstall, false));
    const bool upgrade = std::string(switches).find("UPGRADE") != std::string::npos;
    EXPECT_EQ(kv::StoredCountry(), upgrade ? "DE" : "");
    EXPECT_EQ(kv::StoredSetupFolder(), upgrade ? scope.str() : "");
    kv::CUiRegistry key(0);
    ASSERT_TRUE(key.Open(kProductKey, false));
    // GetDword throws CUiRegException for a missing value, which is how absence is detected here.
    bool targets = true;
    try {
      (void)key.GetDword("DesktopTargets");
    } catch (const kv::CUiRegException&) {
      targets = false;
    }
    EXPECT_EQ(targets, upgrade);
    // Status is removed whatever the switches.
    EXPECT_THROW((void)key.GetString("Status"), kv::CUiRegException);
  }
}

TEST_F(CMaintenanceTest, InstallWizardLoop) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::deque<std::string> runs;
    bool pending_renames;
    const char* answers;
    Lines prompts;
    bool result, restart_recorded;
    int wizard_runs;
  };
  // "cancel" then "1088 no" runs the wizard again, 2 runs; "1088 yes" ends the job as failed after
  // 1 run.
  const Case cases[] = {
      {"cancelled, No: the wizard runs again", {"/INSTALL"}, {"cancel", "finish"}, false, "1088 no\n", {"1088"},
       true, false, 2},
      {"cancelled, Yes: the job fails", {"/INSTALL"}, {"cancel"}, false, "1088 yes\n", {"1088"}, false, false, 1},
      {"restart pending: asked, Yes", {"/INSTALL"}, {"finish"}, true, "1125 yes\nrestart-requested ok\n",
       {"1125", "restart-requested"}, true, true, 1},
      {"restart pending: asked, No", {"/INSTALL"}, {"finish"}, true, "1125 no\n", {"1125"}, true, false, 1},
      {"restart pending, silent: no question, no restart", {"/INSTALL", "/SILENT"}, {"finish"}, true, "", {}, true,
       false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope scope;
    // A pending-renames file with an entry makes the job treat a restart as pending; the silent
    // case then neither asks nor records.
    if (c.pending_renames) std::ofstream(kv::PendingRenamesFile()) << "[rename]\nNUL=/nonexistent/x\n";
    log_.clear();
    wizards_.runs = c.runs;
    TestPrompts prompts(c.answers);
    Make(c.args);
    EXPECT_EQ(maintenance_->Maintain(kv::MaintainJob::kInstall, true), c.result);
    EXPECT_EQ(prompts.shown, c.prompts);
    EXPECT_EQ(RestartRecorded(), c.restart_recorded);
    // Each wizard Run logs one line starting "wizard install", so this counts runs.
    EXPECT_EQ(std::count_if(log_.begin(), log_.end(), [](const std::string& l) { return l.rfind("wizard install", 0) == 0; }),
              c.wizard_runs);
  }
}

// Root's install job without a desktop user: the machine's part without the wizard (it
// asks the user's questions), no proxy, and a failed part is undone.
TEST_F(CMaintenanceTest, RootJobTakesTheMachinePartWithoutTheWizard) {
  // Both variables are emptied for the loop, matching root's job with no desktop user behind it.
  kvtest::ScopedEnv sudo("SUDO_UID", "");
  kvtest::ScopedEnv pkexec("PKEXEC_UID", "");
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "installed" : "failed");
    kvtest::KvRootScope scope;
    log_.clear();
    model_.install_ok = ok;
    TestPrompts prompts("");
    Make({"/RegServer", "/INSTALL"});
    // Set after Make, because Make always sets the desktop user's job.
    maintenance_->SetRootJob(true);
    EXPECT_EQ(maintenance_->Maintain(kv::MaintainJob::kInstall, true), ok);
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_FALSE(Logged("wizard install finish"));
    EXPECT_FALSE(Logged("StartProxy"));
    EXPECT_TRUE(Logged("InstallService"));
    // A failed machine part is undone with UninstallService; a working one never is.
    EXPECT_EQ(Logged("UninstallService"), !ok);
  }
  // Restored because the model is shared with later tests in this fixture.
  model_.install_ok = true;
}

TEST_F(CMaintenanceTest, InstallWithProgressTextsAndBar) {
  // The failure case gets only {100, 100}: the range, then a jump to the end.
  const std::vector<int> kFullBar = {100, 50, 70, 80, 90, 100};  // 100: the range 0..100
  struct Case {
    const char* name;
    bool install_ok, ie5, pending_renames;
    std::vector<int> bar;
    int result_status;
    std::string result, status;
    bool restart;
    Lines calls;
  };
  const std::string ok = kv::LoadResString(1121);
  // A pending restart adds string 1091 to the result, wants a restart, and skips the proxy and the
  // enabled notice.
  const Case cases[] = {
      {"success", true, false, false, kFullBar, 1, ok, "", false,
       kRoot ? Lines{"InstallService", "enabled notice"} : Lines{"InstallService", "StartProxy", "enabled notice"}},
      {"success with IE 5", true, true, false, kFullBar, 1, ok, kv::LoadResString(1099), false,
       kRoot ? Lines{"InstallService", "enabled notice"} : Lines{"InstallService", "StartProxy", "enabled notice"}},
      {"restart pending", true, false, true, kFullBar, 1, ok + kv::LoadResString(1091), "", true, {"InstallService"}},
      {"failure", false, false, false, {100, 100}, 0, kv::LoadResString(1122), "", false,
       {"InstallService", "tray ClosePopups", "UninstallService"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope scope;
    if (c.pending_renames) std::ofstream(kv::PendingRenamesFile()) << "[rename]\nNUL=/nonexistent/x\n";
    log_.clear();
    model_.install_ok = c.install_ok;
    model_.ie5 = c.ie5;
    Make({});
    // The step is driven directly, not through Run, with the jobs as the wizard's steps.
    FakeWizard wizard("finish", false, *maintenance_, log_);
    EXPECT_EQ(maintenance_->InstallWithProgress(wizard), c.install_ok);
    EXPECT_EQ(wizard.bar, c.bar);
    EXPECT_EQ(wizard.result_status, c.result_status);
    EXPECT_EQ(wizard.result, c.result);
    EXPECT_EQ(wizard.status, c.status);
    EXPECT_EQ(wizard.restart, c.restart);
    Lines calls;
    for (const auto& l : log_)
      if (l != "tray update 0 " && l.rfind("sheet", 0) != 0) calls.push_back(l);
    EXPECT_EQ(calls, c.calls);
    // Only a successful install records InstallDirectory, and it is the model's program folder.
    if (c.install_ok) {
      kv::CUiRegistry key(0);
      ASSERT_TRUE(key.Open(kProductKey, false));
      EXPECT_EQ(key.GetString("InstallDirectory"), model_.program_folder.string());
    }
  }
  // Restored for later tests sharing the model.
  model_.install_ok = true;
  model_.ie5 = false;
}

TEST_F(CMaintenanceTest, SetAccelerationEnabledTable) {
  struct Case {
    const char* name;
    bool on, all, ok;
    const char* prompt;
    Lines calls;
  };
  // "off for all" stops the proxy with 1, "off" with 0; a failing switch skips the notify and
  // notice, and refresh always comes last.
  const Case cases[] = {
      {"on", true, false, true, "1113", {"Enable", "NotifyParametersChanged", "enabled notice", "RefreshPagesAndRecords"}},
      {"on, failing", true, false, false, "1114", {"Enable", "RefreshPagesAndRecords"}},
      {"off for all", false, true, true, "1115",
       {"Disable", "model StopProxy 1", "NotifyParametersChanged", "tray ClosePopups", "RefreshPagesAndRecords"}},
      {"off", false, false, true, "1115",
       {"Disable", "model StopProxy 0", "NotifyParametersChanged", "tray ClosePopups", "RefreshPagesAndRecords"}},
      {"off, failing", false, true, false, "1116", {"Disable", "RefreshPagesAndRecords"}},
  };
  {
    // Status "Ok" marks the product installed; it is written under the fixture's root, which lasts
    // across all cases.
    kv::CUiRegistry key(0);
    ASSERT_TRUE(key.Open(kProductKey, true));
    key.SetString("Status", "Ok");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    model_.enable_ok = model_.disable_ok = c.ok;
    // Each case's single prompt is answered ok; any other prompt would show in prompts.shown.
    TestPrompts prompts((std::string(c.prompt) + " ok\n").c_str());
    Make({});
    maintenance_->SetAccelerationEnabled(c.on, c.all);
    EXPECT_EQ(log_, c.calls);
    EXPECT_EQ(prompts.shown, Lines{c.prompt});
    // E.g. "1113" becomes FormatResString(1113, {product name}).
    EXPECT_EQ(prompts.texts.at(0), kv::FormatResString(static_cast<uint32_t>(std::stoi(c.prompt)),
                                                       {kv::GetBrand().GetProductName()}));
  }
  // Not installed: switching on says so and how to install; nothing is switched.
  {
    kv::CUiRegistry key(0);
    ASSERT_TRUE(key.Open(kProductKey, false));
    // With Status gone the product reads as not installed.
    key.DeleteValue("Status");
  }
  log_.clear();
  TestPrompts prompts("not-installed ok\n");
  Make({});
  maintenance_->SetAccelerationEnabled(true, true);
  // Nothing is switched: only the refresh runs.
  EXPECT_EQ(log_, (Lines{"RefreshPagesAndRecords"}));
  EXPECT_EQ(prompts.shown, Lines{"not-installed"});
  EXPECT_NE(prompts.texts.at(0).find("is not installed on this computer"), std::string::npos);
  EXPECT_NE(prompts.texts.at(0).find("KvrSetup"), std::string::npos);
}

TEST_F(CMaintenanceTest, RepairTexts) {
  struct Case {
    const char* name;
    bool repair_ok, wants_restart;
    std::deque<std::string> runs;
    const char* answers;
    Lines prompts;
    uint32_t text;
    bool restart_text;
  };
  // "cancel" then "1089 no" runs the repair wizard again and ends repaired.
  const Case cases[] = {
      {"repaired", true, false, {"finish"}, "", {}, 1126, false},
      {"failed", false, false, {"finish"}, "", {}, 1127, false},
      {"repaired, restart: asked", true, true, {"finish"}, "1125 no\n", {"1125"}, 1126, true},
      {"cancelled, No: again", true, false, {"cancel", "finish"}, "1089 no\n", {"1089"}, 1126, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope scope;
    log_.clear();
    model_.repair_ok = c.repair_ok;
    model_.wants_restart = c.wants_restart;
    wizards_.runs = c.runs;
    TestPrompts prompts(c.answers);
    Make({});
    // Repair's result follows the model's repair result.
    EXPECT_EQ(maintenance_->Repair(), c.repair_ok);  // a failed repair ends the wizard with 2
    EXPECT_EQ(prompts.shown, c.prompts);
    std::string text = kv::FormatResString(c.text, {kv::GetBrand().GetProductName()});
    if (c.restart_text) text += kv::LoadResString(1091);
    // The factory kept the text the last wizard had when it was destroyed.
    EXPECT_EQ(wizards_.last_result, text);
    // The connection type and country come from FakeWizard's fixed answers.
    EXPECT_TRUE(Logged("ReinstallService 2 XX"));
    // The proxy starts after repair only when not running as root.
    EXPECT_EQ(Logged("StartProxy"), !kRoot);
  }
  model_.repair_ok = true;
  model_.wants_restart = false;
  // Without rights the wizard never runs.
  log_.clear();
  // Left off for the rest of this test; each test gets a new fixture.
  ports_.machine_rights = false;
  TestPrompts prompts("1133 ok\n");
  Make({});
  EXPECT_FALSE(maintenance_->Repair());
  EXPECT_EQ(prompts.shown, Lines{"1133"});
  // Without rights neither the wizard nor the model is touched.
  EXPECT_TRUE(log_.empty());
}

}  // namespace

namespace {

// Records the file it was asked about and answers with the scripted verdict.
class FakeUpdateCheck : public kv::IDownloadedUpdate {
 public:
  bool verified = true;
  fs::path asked;
  bool IsVerified(const fs::path& file) override {
    asked = file;
    return verified;
  }
};

TEST_F(CMaintenanceTest, RunUpdateStartsTheCheckedUpdateInItsFolderAndWaitsAtMostASecond) {
  using namespace std::chrono_literals;
  // The update program is looked for as "update" in the data folder's updates folder.
  const fs::path updates = kv::DataFolder() / "updates";
  fs::create_directories(updates);
  const fs::path marker = root_.path() / "update-cwd";
  {
    std::ofstream script(updates / "update");
    // The script writes its working folder to the marker, then sleeps 5 s so the job's wait can be
    // timed.
    script << "#!/bin/sh\npwd > '" << marker.string() << "'\nexec sleep 5\n";
  }
  // owner_all makes the script executable.
  fs::permissions(updates / "update", fs::perms::owner_all);
  // Kept to show that running the update leaves this process's working folder unchanged.
  const fs::path cwd = fs::current_path();

  FakeUpdateCheck check;
  Make({});
  // A separate jobs object built with the update check.
  kv::CMaintenance jobs(*app_, ports_.Ports(), kv::MaintenancePorts{&model_, &wizards_, &check});

  check.verified = false;
  // An unverified file is not run, but the checker was asked about the exact path.
  EXPECT_FALSE(jobs.RunUpdate("", ""));
  EXPECT_EQ(check.asked, updates / "update");

  check.verified = true;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(jobs.RunUpdate("", ""));
  const auto took = std::chrono::steady_clock::now() - start;
  // The upper bound shows the job does not wait for the 5 s program to end.
  EXPECT_LT(took, 4000ms);  // not waiting for the 5-second program
  // The lower bound shows the job does wait about a second while the program keeps running.
  EXPECT_GE(took, 900ms);  // waited for the program, which keeps running
  ASSERT_TRUE(kvtest::WaitUntil([&] { return !kvtest::ReadFileText(marker).empty(); }, 5s));
  // Compared with the canonical path because pwd prints the resolved folder, followed by a
  // newline.
  EXPECT_EQ(kvtest::ReadFileText(marker), fs::canonical(updates).string() + "\n");
  EXPECT_EQ(fs::current_path(), cwd);

  // No update checker: nothing runs.
  kv::CMaintenance unchecked(*app_, ports_.Ports(), kv::MaintenancePorts{&model_, &wizards_, nullptr});
  // With no checker given, RunUpdate returns false.
  EXPECT_FALSE(unchecked.RunUpdate("", ""));
}

}  // namespace

namespace {

// Windows 9x: an add-in library that setup left under another name takes its own name
// and is registered there.
TEST_F(CMaintenanceTest, RenamePendingAddin) {
  struct Case {
    const char* name;
    const char* windows;
    std::vector<std::string> files;
    std::vector<std::string> after;
    bool registers;
  };
  // Only a 9x version with a pending file renames it and registers; a file already in place, no
  // pending file, or NT leave the folder as it is.
  const Case cases[] = {
      {"9x, pending file", "98", {"KVRLNBRSRCTRL.new"}, {"libKvrlnBrsrCtrl.so"}, true},
      {"9x, in place already", "98", {"libKvrlnBrsrCtrl.so", "kvrlnb.old"}, {"kvrlnb.old", "libKvrlnBrsrCtrl.so"}, false},
      {"9x, nothing pending", "98", {"other.so"}, {"other.so"}, false},
      {"NT", "xp", {"KVRLNBRSRCTRL.new"}, {"KVRLNBRSRCTRL.new"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This variable selects the Windows version the job sees for the case.
    kvtest::ScopedEnv version("KV_WINDOWS_VERSION", c.windows);
    // The folder is emptied so only the case's files are listed afterwards.
    fs::remove_all(model_.program_folder);
    fs::create_directories(model_.program_folder);
    for (const auto& f : c.files) std::ofstream(model_.program_folder / f) << "x";
    log_.clear();
    Make({});
    maintenance_->RenamePendingAddin();
    std::vector<std::string> after;
    // directory_iterator gives no set order, so names are sorted before comparing.
    for (const auto& e : fs::directory_iterator(model_.program_folder)) after.push_back(e.path().filename());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, c.after);
    // Registration happens only when a rename took place.
    EXPECT_EQ(Logged("RegisterAddin libKvrlnBrsrCtrl.so"), c.registers);
  }
}

}  // namespace
