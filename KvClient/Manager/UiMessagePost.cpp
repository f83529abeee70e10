/*
 * Posts one command code and value to the interface's helper window, or broadcasts it.
 */
#include "Manager/UiMessagePost.h"

#include "common/Brand.h"
#include "platform/MessageChannel.h"

bool PostUiMessage(int code, int64_t value) {
  const kv::Brand& brand = kv::GetBrand();
  // The message id is registered on the first call and reused afterwards.
  static const uint32_t message = kv::MessageChannel::RegisterMessage(brand.GetUiMessageName());
  const char* helper = brand.GetHelperWindowName();
  return kv::MessageChannel::PostOrBroadcast(helper, helper, message, code, value).ok();
}
