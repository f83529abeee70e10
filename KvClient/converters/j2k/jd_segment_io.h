#pragma once
// Big-endian field access inside one marker segment's body.
#include <cstdint>
#include <vector>

namespace kv {

// Thrown by jd_segment_in when a field runs past the end of the segment; each
// marker reader catches it and reports its own "too small" error.
struct jd_segment_too_small {};

class jd_segment_in {
 public:
  jd_segment_in(const std::uint8_t* bytes, int num_bytes) : p_(bytes), end_(bytes + num_bytes) {}

  std::uint8_t u8() {
    need(1);
    return *p_++;
  }
  std::uint16_t u16() {
    need(2);
    std::uint16_t v = static_cast<std::uint16_t>((p_[0] << 8) | p_[1]);
    p_ += 2;
    return v;
  }
  std::uint32_t u32() {
    need(4);
    std::uint32_t v = (std::uint32_t{p_[0]} << 24) | (std::uint32_t{p_[1]} << 16) |
                      (std::uint32_t{p_[2]} << 8) | p_[3];
    p_ += 4;
    return v;
  }
  // A component number: two bytes when the code-stream has 257 or more components.
  int component(bool two_bytes) { return two_bytes ? u16() : u8(); }
  int remaining() const { return static_cast<int>(end_ - p_); }

 private:
  void need(int n) {
    if (end_ - p_ < n) throw jd_segment_too_small{};
  }
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Appends big-endian fields.
class jd_segment_out {
 public:
  explicit jd_segment_out(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(unsigned v) { out_.push_back(static_cast<std::uint8_t>(v)); }
  void u16(unsigned v) {
    u8(v >> 8);
    u8(v);
  }
  void u32(std::uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  }
  void component(int c, bool two_bytes) {
    if (two_bytes)
      u16(static_cast<unsigned>(c));
    else
      u8(static_cast<unsigned>(c));
  }

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace kv
