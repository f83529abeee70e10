/*
 * Sizes a line's storage and points a line at it, inside an arena or caller memory.
 */
#include "KvClient/converters/j2k/jd_line.h"

#include <cassert>
#include <cstring>

#include "KvClient/converters/j2k/jd_sample_arena.h"

namespace kv {

std::size_t jd_line::storage_bytes(int width, bool sixteen_bit) {
  assert(width >= 0 && width <= kMaxWidth);
  // Width 10 rounds up to 16; adding 8 pad samples on each side gives 32 samples, which is 64
  // bytes at 16 bits or 128 bytes at 32 bits.
  const std::size_t rounded = (static_cast<std::size_t>(width) + 7) & ~std::size_t{7};
  return (rounded + 2 * kPadSamples) * (sixteen_bit ? 2 : 4);
}

void jd_line::create(jd_sample_arena& arena, int width, bool sixteen_bit, bool reversible) {
  create(arena.get(storage_bytes(width, sixteen_bit)), width, sixteen_bit, reversible);
}

void jd_line::create(void* storage, int width, bool sixteen_bit, bool reversible) {
  const std::size_t sample_bytes = sixteen_bit ? 2 : 4;
  // Sample 0 lies past the front pad, so buf16()[-8] through buf16()[-1] stay inside the storage.
  samples_ = static_cast<char*>(storage) + kPadSamples * sample_bytes;
  width_ = width;
  sixteen_bit_ = sixteen_bit;
  reversible_ = reversible;
  // Zeroed once, so that pad samples never carry stale memory into a vector.
  std::memset(storage, 0, storage_bytes(width, sixteen_bit));
}

}  // namespace kv
