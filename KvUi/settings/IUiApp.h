#pragma once
// What the settings model needs of the application object. The shell's CUiApp
// implements it; the model holds a pointer that may be null, and then skips every
// step that involves the application.
#include <string>

namespace kv {

class IUiApp {
 public:
  virtual ~IUiApp() = default;

  // The product id that the product key "SOFTWARE\%s" is formatted with.
  virtual std::string GetProductId() const = 0;
  // The program's command line, its arguments joined by single blanks.
  virtual std::string GetCommandLine() const = 0;
  // A feature switch of the interaction profile, or of the built-in table when the
  // profile has no [modules] section (names compared without regard to case).
  virtual bool IsFeatureEnabled(const std::string& name) const = 0;

  // The tray icon.
  virtual void AddTrayIcon() = 0;
  virtual void RemoveTrayIcon() = 0;
  virtual void RefreshTrayIcon() = 0;

  // The instance list of the copies of the user interface of other logons.
  // Runs the handling of an instance notification (what code -1500 does).
  virtual void HandleInstanceNotification() = 0;
  // Re-reads the list: true when another copy is listed (its proxy serves this one).
  virtual bool IsOtherInstanceListed() = 0;
  // How many other copies have the product enabled (pruned first).
  virtual int CountActiveInstances() = 0;
  // Publishes this copy's state (active flag, proxy state) to the others.
  virtual void PublishInstanceState(bool force) = 0;
  // Stamps this copy's entry with the time and tells the others.
  virtual void TouchInstance() = 0;
  // Sets or clears this copy's active flag in the list.
  virtual void SetInstanceActive(bool on) = 0;
  // The held proxy process was found ended (tray state, instance state).
  virtual void OnProxyEnded() = 0;
};

}  // namespace kv
