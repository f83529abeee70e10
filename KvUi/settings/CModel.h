#pragma once
// The user interface's one settings model: owns the stored records, knows the product
// key and whether the product is enabled for this user, holds the proxy process that
// this copy started, and keeps the open pages and the views that show it, so that a
// change made in one place refreshes the others. Main thread only.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "KvUi/settings/CRecord.h"
#include "KvUi/settings/IParentalControlPwd.h"
#include "KvUi/settings/IProxyControl.h"
#include "KvUi/settings/ITuner.h"
#include "KvUi/settings/IUiApp.h"
#include "KvUi/settings/ModelObservers.h"

namespace kv {

// What the pages of the settings sheet hand to the setters.
struct MainPageValues {
  int32_t EnableAcceleration, AdsRemoval, KillPopups, StopAnimation, StopFlashAnimation, ImageLoss;
};
struct AdvancedPageValues {
  int32_t IncomingMail;  // "110" and "143" together
  int32_t Adv25, Adv119, AccelerateFtp;
};
struct PrivacyPageValues {
  int32_t MaximumPrivacy, TLog;
};
struct AdBlockPageValues {
  int32_t KillPopups, PopupAggress, AdsRemoval, Aggressiveness, BlockSoundEnable;
};
struct SpywarePageValues {
  int32_t SLog, PeriodicScan, FwKill;
};

// How long a stop or restart waits for the proxy to end.
inline constexpr std::chrono::milliseconds kProxyExitWait{50000};

class CModel {
 public:
  explicit CModel(IUiApp* app = nullptr);
  ~CModel();
  CModel(const CModel&) = delete;
  CModel& operator=(const CModel&) = delete;

  // Collaborators (any may be null; steps that need a missing one are skipped).
  void SetApp(IUiApp* app) { app_ = app; }
  void SetTuner(ITuner* tuner) { tuner_ = tuner; }
  void SetProxyControl(IProxyControl* control) { proxy_ = control; }
  // The parent's password prompt of the uninstall (none: an uninstall that must ask
  // the password is refused).
  void SetParentalControlPwd(IParentalControlPwd* prompt) { parentalPwd_ = prompt; }
  // The program folder (KvClient, the add-in) and the data folder ("w.ini", logs...):
  // by default the running program's folder and the product's data folder.
  void SetProgramFolder(std::filesystem::path folder) { programFolder_ = std::move(folder); }
  void SetDataFolder(std::filesystem::path folder) { dataFolder_ = std::move(folder); }
  const std::filesystem::path& GetProgramFolder();
  const std::filesystem::path& GetDataFolder();
  void SetProxyExitWait(std::chrono::milliseconds wait) { exitWait_ = wait; }

  // --- State and status ---
  bool IsActive() const { return active_; }
  bool IsBound() const { return bound_; }
  int GetDetailedStatus() const { return settings.DetailedStatus; }
  std::string GetSuppressedPopupText() const;
  bool IsStatusOk() const;
  const std::string& GetKeyPath() const { return keyPath_; }
  bool IsForced() const { return forced_; }
  void SetForced(bool on) { forced_ = on; }

  bool LoadFromRegistry();
  void ReloadStatus();
  void ReloadStatusViews();
  void SetSpeed(int speed);
  void CountSuppressedPopup(int value);
  void UpdatePagesExcept(IModelPage* page);
  void NotifyRecordsExcept(IModelView* view);
  void ClearStatusTexts();
  void AddPage(IModelPage* page);
  void RemovePage(IModelPage* page);
  void AddView(IModelView* view);
  void RemoveView(IModelView* view);

  // Enables the product for this user; the result is the active flag. A failed
  // browser configuration gives false and keeps the status text.
  bool Enable();
  // Switches the product off for this user.
  void Disable();

  // --- The proxy ---
  // Takes this user's own pair of ports (platform/UserPorts.h) before the proxy starts
  // or the browsers are pointed at it. With `repoint`, browsers that this user had
  // pointed at the proxy follow a pair that changed. False when no pair is free.
  bool TakeOwnPorts(bool repoint);
  bool StartProxy();
  bool RestartProxy();
  bool IsProxyRunning();
  bool StopProxy(bool force);
  bool NotifyParametersChanged();

  // --- Setters from the pages (null values: only save) ---
  void ApplySettings(IModelPage* page, const MainPageValues* values);
  void SetAdvancedOptions(IModelPage* page, const AdvancedPageValues* values);
  void SetPrivacyOptions(IModelPage* page, const PrivacyPageValues* values);
  void SetAdBlockOptions(IModelPage* page, const AdBlockPageValues* values);
  void SetSpywareOptions(IModelPage* page, const SpywarePageValues* values);
  void ApplyKillPopupsChoice(int choice);
  void SetKillPopupsSelected(uint32_t value);
  bool CheckSettingsKey();
  bool IsBrowserAddinPresent();
  int GetKillPopupsChoice() const { return killPopupsChoice_; }

  // --- Installation ---
  // The parts of the installation and removal this model takes (InstallParts.h); by
  // default those of this process's rights. 0 returns to the default.
  void SetInstallParts(unsigned parts) { installParts_ = parts; }
  unsigned GetInstallParts() const;
  // Brings the product into service, the steps of this model's parts: the product key,
  // the Run value, the mail check's switch, the add-in, the Winsock catalog, the
  // Uninstall entry (the machine's); the browsers, autostart, the status and the tray
  // (the user's). False, with each failed step on stderr, when a step of the machine's
  // part failed or the browsers could not be configured.
  bool InstallService();
  // Takes it out again (the steps of this model's parts). False (and nothing changed)
  // when the parental-control password was refused.
  bool UninstallService();
  // Uninstall and install again, keeping "InstallDirectory", the parental-control store
  // and the layered provider. The installation's result; false when the uninstall was
  // refused.
  bool ReinstallService();

  // Deletes the product's files and folders; what is in use is left to "w.ini" in the
  // data folder. "/upgrade" on the command line (case ignored) keeps the folders, the
  // quarantine and the scanner's logs, and schedules nothing.
  void RemoveInstalledFiles();
  // Tests: an errno that the removal of a path fails with instead of trying (0: try).
  void SetRemoveHook(std::function<int(const std::filesystem::path&)> hook) { removeHook_ = std::move(hook); }
  // What the last RemoveInstalledFiles of root's job could not remove ("path: reason").
  const std::vector<std::string>& LeftBehind() const { return leftBehind_; }

  CSettings settings;
  CStatus status;
  CUserStatus userStatus;

 private:
  void SetActive(bool active);
  bool IsActiveStatusText() const;
  bool SaveSettingsIfInstalled();
  bool WaitForProxyExit();
  void ApplyScriptErrorsIf(bool condition);
  // HKEY_LOCAL_MACHINE "...\\Av" "POP3" = 1 unless a value is there; false when it cannot
  // be written.
  bool SwitchMailCheckOnIfUnset();
  // The layered provider of this installation at the head of the catalog; true when
  // the catalog then serves it.
  bool InstallProviderChains(const std::filesystem::path& folder);

  std::vector<IModelPage*> pages_;
  std::vector<IModelView*> views_;
  std::string keyPath_;
  bool bound_ = false;
  bool active_ = false;
  IUiApp* app_ = nullptr;
  ITuner* tuner_ = nullptr;
  IProxyControl* proxy_ = nullptr;
  IParentalControlPwd* parentalPwd_ = nullptr;
  std::string workArea_;  // the tuner's text buffer
  bool forced_ = false;
  unsigned installParts_ = 0;
  bool browserAddinPresent_ = false;
  int killPopupsChoice_ = 0;
  std::chrono::milliseconds exitWait_ = kProxyExitWait;
  std::filesystem::path programFolder_;
  std::filesystem::path dataFolder_;
  std::function<int(const std::filesystem::path&)> removeHook_;
  std::vector<std::string> leftBehind_;
};

// The process-wide model (a function-local singleton built on first use).
CModel& GetModel();

// --- Helpers of the actions ---

// Loads the library, calls DllRegisterServer (register) or DllUnregisterServer, and
// unloads it in every case. True when the entry point returned 0 or more.
bool RegisterComServer(const std::filesystem::path& file, bool doRegister);
// Registers or unregisters each listed file of the folder that exists and is a
// library ("dll" or "ocx" by its Windows name). Always true.
bool RegisterComFiles(const std::filesystem::path& folder, const std::vector<std::string>& names,
                      bool doRegister);
// The toolbar button of the browser (HKEY_LOCAL_MACHINE "...\Extensions\{4BFC...}").
void RegisterIEButton(bool add, const std::string& iconPath, const std::string& buttonText);
// The image context-menu entry (only while ImageLoss is 2 or more).
void RegisterIEMenuExt(CModel& model);
void RemoveIEMenuExt();
// The firewall lists of every control set ("SYSTEM\ControlSet*", "CurrentControlSet").
void SetFirewallExceptions(const std::filesystem::path& programFolder);
// "Use PASV" of HKEY_CURRENT_USER "Software\Microsoft\Ftp", then the tuner's FTP step.
void SetFtpPassiveMode(bool on, ITuner* tuner);
// XDG autostart folder: machine-wide (first XDG_CONFIG_DIRS entry, /etc/xdg) on NT,
// the user's ($XDG_CONFIG_HOME, ~/.config) on 9x.
bool GetStartupFolder(std::string& out);
void GetProgramFilesFolder(std::string& out);
// FormatMessage's text for a Win32 code of the stand-ins, or strerror for an errno.
size_t GetSystemErrorText(char* buffer, size_t size, uint32_t code);
// No detector exists: false.
bool IsAolOrCompuServeInstalled();

// Rename lists of the files and folders scheduled for removal at the next start.
struct RemovalLists {
  std::vector<std::string> files;
  std::vector<std::string> folders;
};
void RemoveOnRestart(const std::filesystem::path& path, const std::filesystem::path& renameList,
                     RemovalLists& lists, bool folder);

}  // namespace kv
