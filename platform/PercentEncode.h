#pragma once
// Text as a URI carries it: every byte but the unreserved ones (ASCII letters, digits,
// "-._~") and those of `also_plain` written as "%HH" with upper-case hex digits.
#include <string>
#include <string_view>

#include "platform/Export.h"

namespace kv {

KV_PLATFORM_API std::string PercentEncode(std::string_view text, std::string_view also_plain = {});

}  // namespace kv
