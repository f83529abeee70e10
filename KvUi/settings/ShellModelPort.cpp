/*
 * Forwards the shell's browser-item and feature-switch calls to the model; the switches are
 * reloaded from the machine-wide key, then saved and announced only when one of them actually
 * changes.
 */
#include "KvUi/settings/ShellModelPort.h"

namespace kv {

void ShellModelPort::SetBrowserMenuItem(const std::string& text, const std::string& /*url*/,
                                        const std::string& iconFile) {
  RegisterIEButton(true, iconFile, text);
}

void ShellModelPort::RemoveBrowserMenuItem() { RegisterIEButton(false, "", ""); }

void ShellModelPort::ApplyFeatureSwitches(bool acceleration, bool adBlock, bool protection) {
  CSettings& s = model_.settings;
  s.Load(model_.GetKeyPath(), kMachineRoot);
  bool changed = false;
  // A field counts as on when it is nonzero, so a stored 2 with on=true stays untouched and counts
  // as no change.
  auto take = [&changed](int32_t& field, bool on) {
    if ((field != 0) == on) return;
    field = on ? 1 : 0;
    changed = true;
  };
  take(s.EnableAcceleration, acceleration);
  take(s.AdsRemoval, adBlock);
  take(s.MaximumPrivacy, protection);
  if (!changed) return;
  s.Save(model_.GetKeyPath(), kMachineRoot);
  model_.NotifyParametersChanged();
}

}  // namespace kv
