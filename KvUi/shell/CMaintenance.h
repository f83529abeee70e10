#pragma once
// The maintenance jobs of the application object: the install and uninstall of the
// command line, the wizard's install and repair steps, switching the product on and off
// for this user, starting a downloaded update, and the add-in's pending rename. The
// system actions are the settings model's; this class fixes their order, the texts and
// questions, and what decides a restart of the computer. Main thread only.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "KvUi/shell/MaintenancePorts.h"
#include "KvUi/shell/UiPorts.h"

namespace kv {

class CUiApp;

class CMaintenance : public IMaintenance, public IWizardSteps {
 public:
  // The longest RunUpdate waits for the update program.
  static constexpr std::chrono::milliseconds kUpdateWait{1000};
  // The pause of the install step before it looks for pending renames.
  static constexpr uint32_t kInstallSettleMs = 1000;
  // The help context of the maintenance questions.
  static constexpr uint32_t kHelpId = 32772;
  // The last sentence of a successful uninstall for a desktop user: what still takes a
  // new login.
  static constexpr const char* kRunningProgramsNote =
      "Programs that are already running keep the accelerator's proxy settings until you log out and in again; "
      "programs you start from now on go to the web directly.";
  // How long an uninstall waits for the programs of the removed folder to end before it
  // names those that still run.
  static constexpr std::chrono::milliseconds kProgramsEndWait{10000};
  // Root's job: how long the desktop user's part may take.
  static constexpr std::chrono::milliseconds kUserPartWait{20 * 60 * 1000};

  CMaintenance(CUiApp& app, UiPorts ui, MaintenancePorts ports);

  // Whether this job runs as root (default: the process's own user is root): root's
  // install takes the machine's part without the wizard and hands the rest to the
  // desktop user. Tests set it.
  void SetRootJob(bool root) { root_job_ = root; }

  // The main dialog's enabled notice (shown after the product was switched on).
  void SetEnabledNotice(std::function<void()> notice) { enabled_notice_ = std::move(notice); }

  // IMaintenance
  bool Maintain(MaintainJob job, bool messages) override;
  void RepairFromWizard(int64_t mode) override { (void)RunRepairWizard(); }
  bool Repair() override { return RunRepairWizard(); }
  void SetAccelerationEnabled(bool on, bool all) override;
  void RunUpdate(const std::string&) override { (void)RunUpdate("", ""); }
  void RenamePendingAddin() override;

  // IWizardSteps
  bool InstallWithProgress(IWizardProgress& wizard) override;
  void RepairSetup(IWizardProgress& wizard) override;

  // Starts "update.exe" of the "updates" folder, when it is the update that was
  // downloaded and checked, and waits for it at most kUpdateWait. True when it started.
  bool RunUpdate(const std::string& title, const std::string& path);
  // Where the downloaded update lies.
  static std::filesystem::path UpdateProgramPath();

 private:
  bool Uninstall(bool messages);
  // Root's job hands a desktop user's part to that user's own job and waits for it;
  // true when the job succeeded.
  bool RunUserPart(MaintainJob job, uid_t uid);
  // The installation's own values of the product key ("Status", "InstallDirectory"),
  // and, unless the removal is an upgrade's, what setup kept for it ("Country",
  // "DesktopTargets", "SetupFolder").
  void ForgetInstallation(bool upgrade);
  bool Install();
  bool RunRepairWizard();
  bool HasRights();
  bool IsSilent() const;
  // The restart question; the computer restarts only on Yes, never with "/SILENT".
  void AskRestart(const std::string& text);
  std::string ProgramFolder();
  bool MayStartProxy() const;

  CUiApp& app_;
  UiPorts ui_;
  MaintenancePorts ports_;
  std::function<void()> enabled_notice_;
  bool root_job_;
};

}  // namespace kv
