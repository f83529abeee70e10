#pragma once
// The program's sheet host: the application object's features and menu, the main
// dialog's commands (queued, as a posted command is), the product's help file.
#include <functional>

#include "KvUi/settings/sheet/ISheetHost.h"

namespace kv {

class CUiApp;

class UiSheetHost : public ISheetHost {
 public:
  // `app` is asked for at each call: the sheet is built before the application object,
  // and until there is one no feature is on and the menu is empty. `run_command` runs a
  // command in the main dialog.
  UiSheetHost(std::function<CUiApp*()> app, std::function<void(int)> run_command);

  bool IsFeatureEnabled(std::string_view name) const override;
  bool AllowsAdBlocking() const override;
  // The machine hive can be written (root, or a development tree of one's own).
  bool CanOpenMachineKeys() override;
  std::vector<TrayMenuItem> BuildMenu() override;
  void PostCommand(int command) override;
  void ShowHelp(uint32_t context) override;

 private:
  std::function<CUiApp*()> app_;
  std::function<void(int)> run_command_;
};

}  // namespace kv
