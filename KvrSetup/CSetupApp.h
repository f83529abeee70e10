#pragma once
// The setup program: reads the command line and the file list, finds an earlier or
// running installation, chooses and creates the target folder and hands the work to an
// install strategy. Run() walks the steps in order and gives the exit status.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KvrSetup/AcceleratorDetectorList.h"
#include "KvrSetup/ProductFiles.h"
#include "KvrSetup/RunningUserInterface.h"
#include "KvrSetup/SelectInstallFolder.h"
#include "KvrSetup/SetupStrategy.h"
#include "KvrSetup/SetupUi.h"
#include "platform/MessageChannel.h"
#include "platform/NamedMutex.h"

namespace kv {

class CSetupApp {
 public:
  // The name of the single-instance mutex, and the message a second setup posts to the
  // first one's window to bring it to the front.
  static constexpr const char* kInstanceMutexName = "KvrSetupInstance";
  static constexpr const char* kWindowClass = "KvrSetupMainDialog";
  static constexpr uint32_t kRaiseMessage = 0x8001;
  static constexpr uint32_t kWmSetText = 0x000C;
  static constexpr uint32_t kWmUser = 0x0400;
  // How long the running user interface has to answer.
  static constexpr std::chrono::milliseconds kHelperTimeout{2000};
  // What setup for a desktop user sets "DesktopTargets" to: the browsers' and the
  // session's proxy settings, the autostart entry and the preload entry.
  static constexpr uint32_t kAllDesktopEffects = 0x7;
  // The answers-file line that keeps them off: "desktop-effects no".
  static constexpr const char* kDesktopEffectsPreset = "desktop-effects";

  // The steps that later parts of setup fill in; each has a default.
  struct Steps {
    // Competitor check (default: none found, go on).
    std::function<bool()> confirm_competitor_removal;
    // The strategy for a fresh install or an upgrade of `installed`.
    std::function<std::unique_ptr<CSetupStrategy>(CSetupStrategy::Kind kind, const std::string& installed)>
        make_strategy;
    // Stops running copies of the user interface (step 11).
    std::function<void()> broadcast_ui_shutdown;
    // Unregisters the product files of a copy running elsewhere; false: message 140.
    std::function<bool(const std::string& folder, const std::vector<std::string>& files)> unregister_running;
    // Free space of a folder's file system (default statvfs).
    FreeSpaceFn free_space;
    // Setup's waits (default: sleeping).
    std::function<void(std::chrono::milliseconds)> sleep;
  };

  explicit CSetupApp(SetupUi& ui, Steps steps = {});
  ~CSetupApp();

  // InitInstance: every step in order; returns the exit status (SetupExitStatus).
  int Run(std::string_view command_line);

  // The steps, also for tests. Each failing step has shown its message and set the
  // exit status.
  void ParseCommandLine(std::string_view command_line);
  bool TakeSingleInstance();
  bool CheckAdministrator();
  bool ShowWelcome();
  bool ReadFileList();
  bool ChooseFolder();
  void FindRunningInstallFolder();
  bool RunStrategy();
  // The "DesktopTargets" this run installs with: nothing for a run that is not for a
  // desktop user (a private installation, root alone), which keeps what is set.
  std::optional<uint32_t> DesktopTargetsToInstall();

  // The fields.
  std::string ProductKey;
  std::string OldFolder;
  std::string SourceFolder;
  std::string IniPath;
  std::string CurrentFolder;
  std::string ProductFolderName;
  std::string TargetFolder;
  // The folders ChooseFolder made for the target, in the order it made them.
  std::vector<std::string> MadeFolders;
  std::string InstalledFolder;
  std::vector<std::string> FileList;
  uint64_t TotalKb = 0;
  std::unique_ptr<CSetupStrategy> Strategy;
  bool RunningElsewhere = false;
  std::string RunningFolder;
  bool Interactive = false;
  // "-n": the administrator keeps the desktop effects off ("DesktopTargets" 0).
  bool NoDesktopEffects = false;
  // The country chosen in the welcome dialog (empty: none said); kept for the
  // installation wizard once setup starts changing the machine.
  std::string Country;
  // What the strategies share (OldUiRemoved, the desktop user ...).
  SetupSession Session;
  // The competitor detectors (made when the competitor check first runs).
  std::unique_ptr<AcceleratorDetectorList> Detectors;

  int ExitStatus() const { return exit_status_; }

 private:
  bool Fail(int status);
  PromptAnswer Message(int id, const std::string& text, uint32_t style, bool product_caption = false);
  std::string DefaultTarget() const;
  // Setup's own values of the product key, written just before the install job and put
  // back as they were when the run fails.
  void KeepInstallationChoices();
  void RestoreInstallationChoices();
  // The folder the files were copied into, which the uninstall removes them from; kept
  // once they are there, after the removal of an older copy elsewhere, which still
  // removes that copy's files.
  void KeepSetupFolder();
  // A run that stopped the desktop user's user interface and leaves none running
  // starts it again, as it ran (`folder`: where its program now lies).
  void StartUserInterfaceAgain(const std::string& folder);

  SetupUi& ui_;
  Steps steps_;
  int exit_status_ = kSetupFailed;
  std::optional<NamedMutex> instance_;
  std::unique_ptr<MessageWindow> window_;
  std::optional<RunningUserInterface> before_;
  std::vector<std::string> ui_folders_;
  std::optional<uint32_t> targets_;
  std::string country_before_;
  std::optional<uint32_t> targets_before_;
  std::string setup_folder_before_;
};

// The command line of the program: its arguments joined with blanks.
std::string JoinCommandLine(int argc, char** argv);

// True when `program` (an answer of the running user interface) is the program file of
// process `pid` and neither it nor its folder can be changed by anyone but root or the
// user running setup. Setup runs programs of that folder.
bool IsTrustedProgram(const std::string& program, int pid);
// The same for a folder setup found in the registry (a folder that does not exist yet
// passes).
bool IsTrustedFolder(const std::string& folder);

}  // namespace kv
