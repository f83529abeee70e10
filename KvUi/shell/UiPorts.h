#pragma once
// What the application object reaches of the other parts of the user interface: the
// settings model and its actions, maintenance jobs, the tray icon, the settings sheet,
// parental control and the timed jobs. The program wires the real ones; tests wire
// recording ones.
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

// The settings model as the shell uses it.
class IShellModel {
 public:
  virtual ~IShellModel() = default;
  virtual bool StartProxy() = 0;
  virtual bool RestartProxy() = 0;
  virtual bool StopProxy(bool force) = 0;
  virtual void ReloadStatus() = 0;
  // Re-reads the settings key into a scratch record (code -3).
  virtual void RereadSettings() = 0;
  virtual void SetSpeed(int speed) = 0;
  // One more suppressed popup; a negative value resets the counter.
  virtual void CountSuppressedPopup(int value) = 0;
  virtual int GetKillPopupsChoice() const = 0;
  virtual void ApplyKillPopupsChoice(int choice) = 0;
  virtual bool IsActive() const = 0;
  // The installation status is present and not "Not installed".
  virtual bool IsInstalled() const = 0;
  virtual bool IsStatusOk() const = 0;
  virtual std::string GetStatusText() const = 0;
  virtual std::string GetSpeedText() const = 0;
  virtual bool ShowsSpeed() const = 0;
  // The browser's extra menu item (text, address, icon file), or its removal.
  virtual void SetBrowserMenuItem(const std::string& text, const std::string& url,
                                  const std::string& icon_file) = 0;
  virtual void RemoveBrowserMenuItem() = 0;
  // Brings the settings record's acceleration, advertisement-removal and protection
  // switches to the features' values; saves and announces the change when any differed.
  virtual void ApplyFeatureSwitches(bool acceleration, bool ad_block, bool protection) = 0;
  // The proxy that this copy started runs.
  virtual bool IsProxyRunning() { return false; }
};

enum class MaintainJob { kInstall, kUninstall };

// Install, uninstall, repair, enabling and updates.
class IMaintenance {
 public:
  virtual ~IMaintenance() = default;
  virtual bool Maintain(MaintainJob job, bool messages) = 0;
  virtual void RepairFromWizard(int64_t mode) = 0;
  // The repair of the tray's and the dialog's command.
  virtual bool Repair() = 0;
  // Switches the product on or off for this user; `all` forces the proxy's stop.
  virtual void SetAccelerationEnabled(bool enable, bool all) = 0;
  virtual void RunUpdate(const std::string& arguments) = 0;
  // Windows 9x: the add-in's library left under another name by setup takes its name.
  virtual void RenamePendingAddin() {}
};

struct TrayMenuItem {
  int id = 0;  // 0: a separator
  std::string text;
  bool enabled = true;
  bool is_default = false;
  std::string icon_file;  // drawn beside the item when not empty
};

// What the tray shows; the tray renders it.
struct TrayModel {
  // 0 and 1: the two steady states; 2, 3, 4: the animation frames.
  int image = 0;
  // Cut to kMaxTipChars.
  std::string tip;
  static constexpr size_t kMaxTipChars = 127;
};

class ITray {
 public:
  virtual ~ITray() = default;
  virtual void AddIcon() = 0;
  virtual void RemoveIcon() = 0;
  virtual void Update(const TrayModel& model) = 0;
  // The main dialog's popups: every window of the program but the main dialog (its
  // message boxes, the settings sheet, the About box, the tray menu) closes.
  virtual void ClosePopups() = 0;
  // The window of the program that is on top (a message box) comes forward.
  virtual void BringPopupForward() = 0;
  // A tray host is there and the icon is not in it (it was lost): adding it again helps.
  virtual bool NeedsReAdding() const { return false; }
  // The desktop has a tray host to show the icon in.
  virtual bool HasHost() const { return true; }
  // A notice beside the icon (a balloon), or in a window of its own when there is no
  // tray host; it never waits for the user. A notice shown while another is on screen
  // takes its place. Its text is shown as plain text.
  virtual void ShowNotice(const std::string& title, const std::string& text, bool warning) {
    (void)title;
    (void)text;
    (void)warning;
  }
  // The last notice is still on screen (its balloon has not gone, its window is open).
  virtual bool IsNoticeShowing() const { return false; }
};

enum class SheetShow {
  kNormal,    // code 32777
  kAllPages,  // code -1
  kStatus,    // the status view
};

class ISettingsSheet {
 public:
  virtual ~ISettingsSheet() = default;
  virtual void Show(SheetShow how) = 0;
  // Shows or hides the feature pages after the features changed.
  virtual void ShowFeaturePages() = 0;
  // Destroys the sheet's window, when it has one.
  virtual void DestroyWindow() = 0;
  virtual bool IsModal() const = 0;
};

class IParentalControl {
 public:
  virtual ~IParentalControl() = default;
  // The store opens, passes its integrity test, and parental control applies to the
  // current user.
  virtual bool AppliesToCurrentUser() = 0;
  // The password dialog; true when the user passed it.
  virtual bool AskPassword() = 0;
  // The machine-wide settings can be written (root).
  virtual bool CanOpenMachineKeys() = 0;
};

// The timed jobs (configuration refresh, upgrade check).
class ITimedJobs {
 public:
  virtual ~ITimedJobs() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // The application re-read a changed "Cfg.cfg".
  virtual void OnProfileReloaded() {}
};

struct UiPorts {
  IShellModel* model = nullptr;
  IMaintenance* maintenance = nullptr;
  ITray* tray = nullptr;
  ISettingsSheet* sheet = nullptr;
  IParentalControl* parental = nullptr;
  ITimedJobs* timed_jobs = nullptr;
};

}  // namespace kv
