#include "KvUi/shell/ModelPorts.h"

#include "KvUi/shell/PromptService.h"
#include "KvUi/shell/ResourceStrings.h"
#include "common/Brand.h"

namespace kv {

void ModelPorts::SetBrowserMenuItem(const std::string& text, const std::string& url, const std::string& icon) {
  RegisterIEButton(true, icon, text);
}

void ModelPorts::RemoveBrowserMenuItem() { RegisterIEButton(false, "", ""); }

void ModelPorts::ApplyFeatureSwitches(bool acceleration, bool ad_block, bool protection) {
  // Acceleration: EnableAcceleration; ad blocking: AdsRemoval; protection: MaximumPrivacy
  // ("Maximum Privacy Protection").
  CSettings& s = model_.settings;
  s.Load(model_.GetKeyPath(), kMachineRoot);
  bool changed = false;
  auto take = [&changed](int32_t& field, bool on) {
    if ((field != 0) == on) return;
    field = on ? 1 : 0;
    changed = true;
  };
  take(s.EnableAcceleration, acceleration);
  take(s.AdsRemoval, ad_block);
  take(s.MaximumPrivacy, protection);
  if (!changed) return;
  s.Save(model_.GetKeyPath(), kMachineRoot);
  (void)model_.NotifyParametersChanged();
}

bool ModelPorts::Maintain(MaintainJob, bool) { return false; }

void ModelPorts::SetAccelerationEnabled(bool enable, bool messages) {
  bool ok = true;
  if (enable) {
    ok = model_.Enable();
  } else {
    model_.Disable();
  }
  if (!messages) return;
  const char* name = GetBrand().GetProductName();
  const uint32_t id = enable ? (ok ? 1113 : 1114) : 1115;
  Prompt p{std::to_string(id), FormatResString(id, {name}), name, kMbOk | kMbIconInformation, 0};
  CurrentPromptService().Ask(p);
}

std::string UiAppBridge::GetProductId() const { return GetBrand().GetProductId(); }

}  // namespace kv
