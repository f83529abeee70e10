#pragma once
// The installation and repair steps that the setup wizard runs from its finish, and
// what those steps use of the wizard while they work. Maintenance implements the steps
// (CUiApp::InstallWithProgress, CUiApp::RepairSetup); the wizard implements the progress.
#include <string>

namespace kv {

class IWizardProgress {
 public:
  virtual ~IWizardProgress() = default;
  // Shows the progress bar with its range and lets pending events run.
  virtual void BeginProgress(int range) = 0;
  virtual void SetProgress(int position) = 0;
  // The finish page's two texts: the step's extra text and its result (status 0: the
  // step failed, and the wizard ends with 2).
  virtual void SetStatusText(const std::string& text) = 0;
  virtual void SetResult(const std::string& text, int status) = 0;
  // A restart is needed: the finish page offers it.
  virtual void SetRestartWanted(bool wanted) = 0;
  // The user's choices: the connection type (CT) and the country code ("XX": none).
  virtual int GetConnectionType() const = 0;
  virtual std::string GetCountry() const = 0;
};

class IWizardSteps {
 public:
  virtual ~IWizardSteps() = default;
  // The final installation step; false when it failed.
  virtual bool InstallWithProgress(IWizardProgress& wizard) = 0;
  // The repair step.
  virtual void RepairSetup(IWizardProgress& wizard) = 0;
};

}  // namespace kv
