// Feeds the text forms of the product settings and registry key paths.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = kv::ParseLogLevels(text)) {
    if (t->none()) __builtin_trap();  // an accepted list switches at least one level on
  }
  if (auto p = kv::ParsePort(text)) {
    if (*p == 0) __builtin_trap();
  }
  (void)kv::ParseWindowsVersion(text);
  if (auto parts = kv::SplitRegistryPath(text)) {
    if (parts->size() > kv::kMaxKeyDepth) __builtin_trap();
    for (const auto& p : *parts) {
      if (p.empty() || p.size() > kv::kMaxKeyNameBytes || p.find('\\') != std::string::npos) __builtin_trap();
    }
  }
  return 0;
}
