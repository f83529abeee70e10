#pragma once
// Adaptive probability of one binary decision, kept as two 8-bit counts, and the
// constant table that turns the counts into a split point of the coder's range.
#include <array>
#include <bit>
#include <cstdint>

namespace kv::pwc {

// z counts the zeros seen, t all bits seen; both start as if one 0 and one 1 were seen.
struct BitModel {
  uint8_t z = 1;
  uint8_t t = 2;
};

// Share of the range (out of 256, minus one) given to a 0 bit.
constexpr uint8_t ComputeSplit(unsigned z, unsigned t) {
  if (z == 0 || t == 0) return 255;
  const int v = static_cast<int>((256 * z + t / 2) / t) - 1;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

struct SplitTable {
  std::array<uint8_t, 256 * 256> entry{};
  constexpr SplitTable() {
    for (unsigned z = 0; z < 256; ++z)
      for (unsigned t = 0; t < 256; ++t) entry[z * 256 + t] = ComputeSplit(z, t);
  }
};

inline constexpr SplitTable kSplitTable{};

inline uint8_t Split(const BitModel& m) { return kSplitTable.entry[m.z * 256u + m.t]; }

// Counts one coded bit and halves both counts when the model has seen enough
// of both values (more than `threshold` each) or its total reaches 255.
inline void UpdateModel(BitModel& m, bool bit, int threshold) {
  const int t = static_cast<uint8_t>(m.t + 1);
  const int z = bit ? m.z : static_cast<uint8_t>(m.z + 1);
  // Written for conditional moves: whether it halves is hard to predict.
  const bool halve = (z > threshold && t - z > threshold) || t == 255;
  m.t = static_cast<uint8_t>(halve ? (t - 1) / 2 + 1 : t);
  m.z = static_cast<uint8_t>(halve ? (z - 1) / 2 + 1 : z);
}

// Bit length of a non-negative value: 0 for 0, 1 for 1, 2 for 2..3, ...
inline int BitLength(unsigned v) { return std::bit_width(v); }

}  // namespace kv::pwc
