#pragma once
// What the settings sheet needs of the application: the feature switches, the machine
// rights, the command menu (131), the main window that runs its commands, and the help.
// The program implements it on the application object and the main dialog; tests
// record what the sheet asks.
#include <cstdint>
#include <string_view>
#include <vector>

#include "KvUi/shell/UiPorts.h"

namespace kv {

class ISheetHost {
 public:
  virtual ~ISheetHost() = default;
  // A feature switch of the interaction profile (CUiApp::IsFeatureEnabled).
  virtual bool IsFeatureEnabled(std::string_view name) const = 0;
  // Whether the brand offers the ad blocker.
  virtual bool AllowsAdBlocking() const = 0;
  // This user can write the machine-wide settings (the parental-control store).
  virtual bool CanOpenMachineKeys() = 0;
  // The command menu, prepared as the tray's (CUiApp::BuildTrayMenu).
  virtual std::vector<TrayMenuItem> BuildMenu() = 0;
  // Hands a product command to the main window, which runs it later (never at once).
  virtual void PostCommand(int command) = 0;
  // Opens the help at a context number (0: the contents).
  virtual void ShowHelp(uint32_t context) = 0;
};

}  // namespace kv
