#pragma once
// What the install and restore strategies do to the product's files: copying beside
// and renaming over, moving without replacing, registering and unregistering (the
// add-in and KvUi), and stopping the running user interface. SetupSession holds what
// one setup run shares between them.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/DesktopUser.h"

namespace kv {

class SetupUi;

// KvUi's switches for setup's two modes.
enum class UiMode { kInstall, kUninstall };
inline constexpr std::string_view kUiInstallSwitches = " /RegServer /INSTALL ";
inline constexpr std::string_view kUiDisabledInstallSwitches = " /RegServer /INSTALL /DISABLE";
inline constexpr std::string_view kUiUninstallSwitches = " /UNREGSERVER /UNINSTALL";
inline constexpr std::string_view kUiUpgradeSwitch = " /UPGRADE";
// Added to the install switches when setup runs unattended: the wizard takes its defaults.
inline constexpr std::string_view kUiSilentSwitch = " /SILENT";
inline constexpr std::string_view kUiAutomationSwitch = " /AUTOMATION";

// How long KvUi has to show its helper window after it was started (input idle).
inline constexpr std::chrono::milliseconds kUiInputIdleWait{2000};
// The most setup waits for KvUi's install job, and for an old KvUi removing itself.
// KvUi ends after its job; the limits only keep a hung KvUi from holding setup forever.
inline constexpr std::chrono::milliseconds kUiJobWaitLimit{30 * 60 * 1000};

struct SetupSession {
  // The installed KvUi has been run for removal in this run.
  bool OldUiRemoved = false;
  // What setup found out about a running or installed copy.
  bool RunningElsewhere = false;
  std::string RunningFolder;
  std::string InstalledFolder;
  // Root running setup for a desktop user (SUDO_UID, PKEXEC_UID): broadcasts and window
  // lookups reach that user's runtime folder (KvUi's jobs hand that user's part over).
  std::optional<uid_t> DesktopUser;
  std::chrono::milliseconds UiWaitLimit = kUiJobWaitLimit;
  // Where messages go (may be null: no messages).
  SetupUi* Ui = nullptr;
  // Runs once the old copy is out of the way, just before KvUi's install job: what
  // setup keeps for the installation (the country, the desktop effects) is written
  // then, so that the old copy's removal cannot take it away.
  std::function<void()> BeforeInstallJob;
  // Runs once a failed run has given the old copy back, before the failure is told
  // (an unattended run ends at an unexpected message): the user's interface comes back.
  std::function<void()> AfterRollback;
  // Added to the environment of every KvUi job (the desktop user's session, handed on
  // to the user interface that the job starts: common/DesktopUser.h).
  std::map<std::string, std::optional<std::string>> JobEnvironment;
  // Why the run failed, for the user: the first failure's reason.
  std::string FailureReason;
  // After a failed upgrade: the files of the old copy that could not be put back, each
  // with the reason; they are still in BackupFolder.
  std::vector<std::string> NotRestored;
  std::string BackupFolder;
  void Fail(const std::string& reason);
  // Fault injection of tests: a nonzero errno makes the copy to that destination, or
  // the move of that file, fail.
  std::function<int(const std::filesystem::path& destination)> CopyFault;
  std::function<int(const std::filesystem::path& from)> MoveFault;
};

// How long one look into the desktop user's runtime folder may take.
inline constexpr std::chrono::milliseconds kDesktopChannelLimit{10000};

// Runs `fn` where the desktop user's windows are: in a child process that runs as that
// user (root never makes a file in the user's runtime folder), or in this process
// without a desktop user. Its answer; nothing when the user has no runtime folder (no
// user interface runs there) or the child failed.
std::optional<std::string> WithDesktopChannel(const SetupSession& session, const std::function<std::string()>& fn);

// Posts KvUi's shutdown codes to every window: -101, 1000 ms, -10, 1000 ms (on the clock).
void BroadcastUiShutdown(const SetupSession& session);

// A file name of the list: refused when it is empty, absolute or holds "..".
bool IsSafeListedName(std::string_view name);
// The folder a listed file goes to: `target`, or `target` + "/" + `subfolder`; nothing
// when the subfolder would leave the target (absolute, "..").
std::optional<std::filesystem::path> SafeSubfolder(const std::filesystem::path& target, std::string_view subfolder);

// True when the listed name (a Windows name, a Linux name or a path) names the file
// `windows_name` ("KvUi.exe", "KvrlnBrsrCtrl.dll") through the file-name mapping.
bool NamesProductFile(std::string_view listed, std::string_view windows_name);

// Copies `source` to a temporary file beside `destination`, with the source's mode, and
// renames it over the destination (a running program or mapped library is never
// written into). An error leaves the destination as it was.
std::error_code CopyFileBeside(const std::filesystem::path& source, const std::filesystem::path& destination,
                               const SetupSession& session);

// Moves a file or folder; never replaces what is at `to` (EEXIST).
std::error_code MoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                              const SetupSession* session = nullptr);

// Registers or unregisters the listed files found in `folder`: the add-in through its
// entries, KvUi by running it. False when the old KvUi could not be removed or KvUi's
// install job failed.
bool RegisterProductFiles(SetupSession& session, const std::string& folder, const std::vector<std::string>& names,
                          bool reg);

// Starts KvUi in `program`'s folder with the mode's switches (plus `extra`); in install
// mode waits for its helper window (kUiInputIdleWait) and for its end (the session's
// limit). False when it cannot be started, and in install mode when the job failed
// (a non-zero exit) or did not end within the limit; the reason goes to stderr.
bool RunUiProgram(const SetupSession& session, const std::string& program, UiMode mode, std::string_view extra = {});

// Runs the installed KvUi to remove itself and waits for it: true when it ended with 0,
// or with the restart code, which starts it again with " /AUTOMATION" (not waited for).
bool RunOldUiForRemoval(const SetupSession& session, const std::string& path);

// Loads the library and calls DllRegisterServer or DllUnregisterServer: true for a
// non-negative result; false when the library or the entry is missing.
bool RegisterComServer(const std::string& path, bool reg);

// Deletes the listed files, "cfg.cfg" and "KvUi.GID" from the folder, then the folder
// when it is empty.
void DeleteProductFiles(const std::string& folder, const std::vector<std::string>& names);

}  // namespace kv
