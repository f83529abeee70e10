#include "KvUi/shell/ModelPorts.h"

#include "KvUi/shell/CInstanceChannel.h"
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

std::string UiAppBridge::GetProductId() const { return GetBrand().GetProductId(); }

bool UiAppBridge::IsOtherInstanceListed() {
  CInstanceChannel* channel = app_.channel();
  if (!channel) return false;
  channel->Load();
  for (const auto& e : channel->entries())
    if (!e.IsSameCopy(channel->self())) return true;
  return false;
}

}  // namespace kv
