#pragma once
// One line of samples between the decoder's sample stages.
//
// Storage is one of three kinds, fixed when the line is set up:
//   16-bit integers: reversible values, or irreversible fixed-point values with
//     kFixedFractionBits fraction bits (1.0 = 8192);
//   32-bit integers: reversible values;
//   32-bit floats: irreversible values.
// The nominal range of irreversible samples is [-0.5, 0.5). Every line carries
// room for kPadSamples samples in front of its first sample and behind its last
// one, so that the line kernels may work in whole vectors and extend a line by
// one sample at each end.
#include <cstddef>
#include <cstdint>

namespace kv {

class jd_sample_arena;

class jd_line {
 public:
  static constexpr int kFixedFractionBits = 13;
  // Samples of room on each side of the line (one SSE2 vector of 16-bit samples).
  static constexpr int kPadSamples = 8;
  // Widest line any stage makes.
  static constexpr int kMaxWidth = 1 << 24;

  jd_line() = default;
  jd_line(const jd_line&) = delete;
  jd_line& operator=(const jd_line&) = delete;
  jd_line(jd_line&&) = default;
  jd_line& operator=(jd_line&&) = default;

  // Bytes a line of `width` samples takes in an arena (padding included).
  static std::size_t storage_bytes(int width, bool sixteen_bit);
  // Takes the line's storage from a finalised arena.
  void create(jd_sample_arena& arena, int width, bool sixteen_bit, bool reversible);
  // Points the line at caller-owned storage of storage_bytes(width, sixteen_bit)
  // bytes, aligned to 16.
  void create(void* storage, int width, bool sixteen_bit, bool reversible);

  int width() const { return width_; }
  bool is_16bit() const { return sixteen_bit_; }
  bool is_reversible() const { return reversible_; }
  bool is_float() const { return !sixteen_bit_ && !reversible_; }

  // Sample 0 of the line; pad samples lie before and after.
  std::int16_t* buf16() const { return static_cast<std::int16_t*>(samples_); }
  std::int32_t* buf32() const { return static_cast<std::int32_t*>(samples_); }
  float* buf_float() const { return static_cast<float*>(samples_); }

 private:
  void* samples_ = nullptr;
  int width_ = 0;
  bool sixteen_bit_ = false;
  bool reversible_ = false;
};

}  // namespace kv
