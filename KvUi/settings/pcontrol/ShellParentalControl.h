#pragma once
// The shell's parental-control gate on top of the store object: the tray's and the main
// dialog's commands ask the parent's password where parental control applies to the
// user. Each question reads the store afresh (another account may have saved it), into
// an object of its own, so that an edit open on the settings sheet is left alone.
// In an unattended run nobody can type the password: the question goes to the prompt
// service as prompt 187 (an unlisted prompt ends the run) and is always refused.
#include <string>

#include "KvUi/settings/IParentalControlPwd.h"
#include "KvUi/settings/pcontrol/ParentalPresenters.h"
#include "KvUi/shell/UiPorts.h"

namespace kv {

class ShellParentalControl : public IParentalControl, public IParentalControlPwd {
 public:
  ShellParentalControl(IParentalDialogs& dialogs, std::string productKeyName, std::string accountName,
                       bool interactive = true);

  bool AppliesToCurrentUser() override;
  bool AskPassword() override;
  bool CanOpenMachineKeys() override;
  // The model's prompt (uninstall): against the digest the model read.
  bool Ask(const std::string& storedDigest) override;

 private:
  IParentalDialogs& dialogs_;
  std::string productKeyName_;
  std::string accountName_;
  bool interactive_;
};

}  // namespace kv
