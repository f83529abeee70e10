#pragma once
#include <cstddef>

namespace kv {

// Exchanges the two 4-bit halves of every byte in place (0x4B becomes 0xB4);
// applying it twice restores the data. The service's stored files use it.
void SwapNibbles(void* data, size_t length);

}  // namespace kv
