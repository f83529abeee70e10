/*
 * Answers the shell's parental-control questions. Each call builds a fresh CPControlSettings for
 * the product key and account and reads only the current user's part. AppliesToCurrentUser reports
 * false for a store that is not intact. AskPassword and Ask use the password dialog when
 * interactive.
 */
#include "KvUi/settings/pcontrol/ShellParentalControl.h"

#include <utility>

#include "KvUi/settings/pcontrol/CPControlSettings.h"
#include "KvUi/shell/PromptService.h"
#include "common/Brand.h"

namespace kv {

ShellParentalControl::ShellParentalControl(IParentalDialogs& dialogs, std::string productKeyName,
                                           std::string accountName, bool interactive)
    : dialogs_(dialogs),
      productKeyName_(std::move(productKeyName)),
      accountName_(std::move(accountName)),
      interactive_(interactive) {}

bool ShellParentalControl::AppliesToCurrentUser() {
  CPControlSettings store(productKeyName_, accountName_);
  if (!store.IsIntact()) return false;
  store.LoadCurrentUser();
  // The store's enabled value counts as applying when nonzero.
  return store.IsEnabledForCurrentUser() != 0;
}

bool ShellParentalControl::AskPassword() {
  CPControlSettings store(productKeyName_, accountName_);
  store.LoadCurrentUser();
  return Ask(store.data().Password);
}

bool ShellParentalControl::Ask(const std::string& storedDigest) {
  if (interactive_) return dialogs_.AskPassword(storedDigest);
  (void)CurrentPromptService().Ask(
      {"187", "Enter Parental Control password", GetBrand().GetProductName(), kMbOkCancel | kMbIconWarning});
  return false;
}

bool ShellParentalControl::CanOpenMachineKeys() { return kv::CanOpenMachineKeys(); }

}  // namespace kv
