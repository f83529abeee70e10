/*
 * Rotates each byte by four bits in place; a zero length touches nothing.
 */
#include "common/SwapNibbles.h"

#include <cstdint>

namespace kv {

void SwapNibbles(void* data, size_t length) {
  auto* p = static_cast<uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>((p[i] << 4) | (p[i] >> 4));
}

}  // namespace kv
