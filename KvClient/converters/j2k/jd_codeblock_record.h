#pragma once
// The per-code-block working record: what the packet state hands over (passes,
// their lengths and bytes) and what the code-block decoder gives back (quantised
// sample magnitudes and signs). One record per caller, reused from block to block;
// its buffers only grow.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv {

// Cmodes bits of a tile-component.
enum jd_block_mode : std::uint8_t {
  kModeBypass = 1,
  kModeReset = 2,
  kModeRestart = 4,
  kModeCausal = 8,
  kModeErterm = 16,
  kModeSegmark = 32,
};

// Codeword segments: the passes a segment starting at pass k may cover (one rule
// for the packet-header parser and the block decoder), and whether it is raw.
constexpr int kUnboundedSegment = 1 << 30;
int jd_segment_max_passes(int modes, int first_pass);
bool jd_segment_is_raw(int modes, int first_pass);

struct jd_codeblock_record {
  // Sample words carry 31 magnitude bits; the first coded plane is bit 30 - missing MSBs.
  static constexpr int kMaxBitPlanes = 30;
  // Pass counts the packet headers can signal for a block (the tag-tree limit of 74
  // missing planes does not matter here: at most 3 x 30 - 2 passes are decoded).
  static constexpr int kMaxPasses = 255;
  static constexpr int kMaxBlockSamples = 4096;

  std::int32_t rows = 0;
  std::int32_t columns = 0;
  std::uint8_t modes = 0;
  int orientation = 0;  // 0 LL, 1 HL, 2 LH, 3 HH
  bool resilient = false;
  bool fussy = false;
  int K = 0;             // magnitude bit-planes of the band
  int missing_msbs = 0;  // of this block
  int num_passes = 0;
  std::vector<std::int32_t> pass_lengths;
  std::vector<std::uint16_t> pass_slopes;
  // Stripe-major: stripe after stripe, column after column, four rows per column.
  // Bit 31 is the sign, bits 30..0 the magnitude.
  std::vector<std::int32_t> samples;
  bool corrupted_seen = false;

  // Code bytes: one spare byte in front of byte_buffer(), at least two behind.
  std::uint8_t* byte_buffer() { return bytes_.data() + 1; }
  std::size_t byte_capacity() const { return bytes_.empty() ? 0 : bytes_.size() - 3; }
  // Grows the byte buffer to hold `count` bytes (keeping its contents when asked).
  void set_max_bytes(std::size_t count, bool keep = true);
  // Grows the pass arrays to `count` entries (keeping their contents when asked).
  void set_max_passes(int count, bool keep = true);
  // Grows the sample buffer to max(rows rounded up to 4 x columns, 4096) words.
  void grow_samples();

  // The sample at (row, column) as a signed integer magnitude-and-sign word.
  std::int32_t sample(int row, int column) const {
    return samples[static_cast<std::size_t>(((row >> 2) * columns + column) * 4 + (row & 3))];
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace kv
