// Reads what a key holds, its values and its subkeys down to `max_depth`, a bounded
// number of each: what a fuzzer does with a store it opened.
#pragma once
#include <cstddef>

#include "platform/RegistryKey.h"

namespace kvfuzz {

inline void WalkRegistryKey(const kv::RegistryKey& key, int max_depth, int depth = 0) {
  if (depth > max_depth) return;
  if (auto names = key.ValueNames()) {
    for (size_t i = 0; i < names->size() && i < 16; ++i) (void)key.GetValue((*names)[i]);
  }
  (void)key.QueryInfo();
  if (auto subs = key.SubKeyNames()) {
    for (size_t i = 0; i < subs->size() && i < 8; ++i) {
      if (auto sub = key.OpenSubKey((*subs)[i])) WalkRegistryKey(*sub, max_depth, depth + 1);
    }
  }
}

}  // namespace kvfuzz
