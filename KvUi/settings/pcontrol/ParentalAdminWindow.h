#pragma once
// The administrator's parental-control settings: `KvUi /PARENTAL`, run as root (sudo,
// pkexec). The "Parental Control" page of the settings sheet alone, in a window of its
// own, on the machine-wide store that every desktop user's proxy and preload read. No
// tray, no proxy, nothing of the product enabled for the administrator's own account.
#include <QDialog>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "KvUi/settings/pcontrol/ParentalDialogs.h"

namespace kv {

class ParentalAdminWindow : public QDialog {
 public:
  ParentalAdminWindow(CPControlSettings& store, CModel& model, bool canEdit, QWidget* parent = nullptr);

  // OK: what the page shows goes to the store, which is saved when it changed.
  void accept() override;
  // Help opens the page's help (default: ShowHelp).
  static uint32_t HelpContext();
  void SetHelp(std::function<void(uint32_t)> help) { help_ = std::move(help); }
  CParentalControlPage* page() const { return page_; }
  QtParentalDialogs& dialogs() { return dialogs_; }

 private:
  QtParentalDialogs dialogs_;
  CParentalControlPage* page_;
  std::function<void(uint32_t)> help_;
};

// The switch that opens it ("/PARENTAL" or "-parental", any case).
bool IsParentalAdminSwitch(const std::vector<std::string>& args);
// The product is installed on this machine (its folder is registered).
bool IsProductInstalledHere();
// Opens the window and runs until it closes: 0 when closed, 1 (the reason on stderr)
// for a user who may not write the machine-wide store.
int RunParentalAdministration();

}  // namespace kv
