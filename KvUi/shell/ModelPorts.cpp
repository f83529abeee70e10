#include "KvUi/shell/ModelPorts.h"

#include "KvUi/shell/PromptService.h"
#include "KvUi/shell/ResourceStrings.h"
#include "common/Brand.h"

namespace kv {

void ModelMaintenance::SetAccelerationEnabled(bool enable, bool messages) {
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
