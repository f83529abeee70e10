#pragma once
// What the maintenance jobs reach outside the shell: the settings model's install,
// uninstall and repair actions, the setup wizard (whose step and progress interfaces
// are the wizard's own), and the check of a downloaded update.
// The program wires the real ones; tests wire fakes.
#include <filesystem>
#include <memory>
#include <string>

#include "KvUi/settings/sheet/IWizardSteps.h"

namespace kv {

// The exit status of a maintenance job (install, uninstall) that failed.
inline constexpr int kMaintenanceFailedExitCode = 1;

// The settings model as the maintenance jobs use it.
class IInstallActions {
 public:
  virtual ~IInstallActions() = default;
  // Installs the product (uninstall entry, shortcut, provider, browsers, add-in).
  virtual bool InstallService() = 0;
  // False when the user refused the parental-control password or the removal failed.
  virtual bool UninstallService() = 0;
  // Repairs the connection configuration with the wizard's connection type and country.
  virtual bool ReinstallService(int connection_type, const std::string& country) = 0;
  // Deletes the product's files; what is in use goes to "w.ini".
  virtual void RemoveInstalledFiles() = 0;
  // The last action asked for a restart of the computer.
  virtual bool WantsRestart() = 0;
  // The last action's extra text for the user (may be empty).
  virtual std::string GetExtraText() = 0;
  // The browser found is Internet Explorer 5.
  virtual bool HasIe5() = 0;
  virtual bool Enable() = 0;
  virtual bool Disable() = 0;
  virtual bool IsActive() = 0;
  virtual bool StartProxy() = 0;
  virtual bool NotifyParametersChanged() = 0;
  // Refreshes the open pages and the records that show the model.
  virtual void RefreshPagesAndRecords() = 0;
  // Registers the browser add-in's library at its new place.
  virtual bool RegisterAddin(const std::filesystem::path& file) = 0;
  // Where the product's programs and libraries are.
  virtual std::filesystem::path GetProgramFolder() = 0;
};

enum class WizardEnd { kFinished, kFailed, kCancelled };

// One run of the setup wizard; its finish runs one of the steps (IWizardSteps) and shows
// their progress (IWizardProgress).
class IWizard {
 public:
  virtual ~IWizard() = default;
  virtual WizardEnd Run() = 0;
  // The run ended wanting a restart of the computer.
  virtual bool RestartWanted() const = 0;
};

class IWizardFactory {
 public:
  virtual ~IWizardFactory() = default;
  virtual std::unique_ptr<IWizard> Create(bool repair, bool silent, IWizardSteps& steps) = 0;
};

// The update that this copy downloaded and checked.
class IDownloadedUpdate {
 public:
  virtual ~IDownloadedUpdate() = default;
  // True when `file` is, byte for byte, the update that was downloaded and checked.
  virtual bool IsVerified(const std::filesystem::path& file) = 0;
};

struct MaintenancePorts {
  IInstallActions* model = nullptr;
  IWizardFactory* wizards = nullptr;
  IDownloadedUpdate* update = nullptr;
};

}  // namespace kv
