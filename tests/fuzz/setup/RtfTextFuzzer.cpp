// The licence reader on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "KvrSetup/RtfText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kv::RtfText::ToText(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
