#include "Manager/UiMessagePost.h"

#include "common/Brand.h"
#include "platform/MessageChannel.h"

bool PostUiMessage(int code, int64_t value) {
  const kv::Brand& brand = kv::GetBrand();
  static const uint32_t message = kv::MessageChannel::RegisterMessage(brand.GetUiMessageName());
  auto window = kv::MessageChannel::FindWindow(brand.GetHelperWindowName(), brand.GetHelperWindowName());
  if (window && kv::MessageChannel::IsWindow(*window)) return !kv::MessageChannel::Post(*window, message, code, value);
  return kv::MessageChannel::Broadcast(message, code, value).ok();
}
