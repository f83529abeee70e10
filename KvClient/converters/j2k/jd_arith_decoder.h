#pragma once
// The MQ arithmetic decoder of JPEG 2000 code-blocks (ISO/IEC 15444-1 Annex C:
// INITDEC, DECODE, RENORMD, BYTEIN) and the raw bit reader of bypassed segments,
// with the termination check of error-resilient (ERTERM) segments.
//
// Registers are widened: A is kept 8 bits to the left of the standard's 16-bit A
// (the renormalisation threshold is 0x800000), and C is aligned with it so that it
// is compared with Qe x 256 directly; new bytes enter at the low end of C.
#include <bit>
#include <cstdint>

namespace kv {

struct jd_mq_transition;

// An adaptive context: p = Qe x 256 + MPS (MPS in bit 0), and the transitions of
// its current (state, MPS).
struct jd_mq_context {
  std::int32_t p;
  const jd_mq_transition* t;

  // Sets the context to a state of the standard's table (0-46) and an MPS.
  void init(int state, int mps = 0);
  int state() const;
  int mps() const { return p & 1; }
};

// Where a context goes after an MPS and after an LPS.
struct jd_mq_transition {
  jd_mq_context mps;
  jd_mq_context lps;
};

class jd_arith_decoder {
 public:
  static constexpr int kStates = 47;
  static constexpr std::int32_t kHalf = 0x800000;
  static constexpr int kUniformState = 46;

  // Opens a segment of `length` bytes at `bytes`. The two bytes after the segment
  // must be writable: they are saved and replaced by 0xFF 0xFF while the segment is
  // open, so that reading past the end meets a marker. mq false opens a raw segment.
  void start(std::uint8_t* bytes, int length, bool mq);
  // Closes the segment and restores the two bytes after it. Returns false only when
  // check is set and the segment is not correctly terminated.
  bool finish(bool check = false);
  bool active() const { return active_; }

  // One MQ symbol (0 or 1), updating the context.
  inline int decode(jd_mq_context& cx);
  // Two symbols of the uniform context: 2 x first + second.
  int decode_uniform_pair();
  int decode_uniform();
  // One bit of a raw segment.
  inline int get_raw_bit();

  // The transition table entry of (state, mps).
  static const jd_mq_transition* transition(int state, int mps);
  static std::int32_t qe(int state);

 private:
  inline void byte_in();
  inline void renormalise();
  inline void raw_fetch();

  std::int32_t A_ = 0;
  std::uint32_t C_ = 0;  // unsigned: a corrupt stream may push bits out of the top
  int t_ = 0;
  std::int32_t T_ = 0;
  int S_ = 0;
  std::uint8_t* pos_ = nullptr;
  std::uint8_t* seg_start_ = nullptr;
  int seg_length_ = 0;
  bool active_ = false;
  bool mq_ = true;
  std::uint8_t saved_[2] = {0, 0};
};

inline void jd_arith_decoder::byte_in() {
  if (T_ == 0xFF) {
    if (*pos_ < 0x90) {
      T_ = *pos_++;
      C_ += static_cast<std::uint32_t>(T_) << 1;
      T_ <<= 1;  // only its comparison with 0xFF and its low bits matter
      t_ = 7;
    } else {
      ++S_;  // a marker: not consumed, ones from here on
      C_ += 0xFF;
      t_ = 8;
    }
  } else {
    T_ = *pos_++;
    C_ += static_cast<std::uint32_t>(T_);
    t_ = 8;
  }
}

inline void jd_arith_decoder::renormalise() {
  // Shifts until A reaches kHalf, several bits at a time, taking in a byte
  // whenever the bits held run out (as the standard's one-bit loop does).
  int n = std::countl_zero(static_cast<std::uint32_t>(A_)) - (31 - 23);
  do {
    if (t_ == 0) byte_in();
    const int k = n < t_ ? n : t_;
    A_ <<= k;
    C_ <<= k;
    t_ -= k;
    n -= k;
  } while (n > 0);
}

inline int jd_arith_decoder::decode(jd_mq_context& cx) {
  const std::int32_t p = cx.p & ~1;
  const int mps = cx.p & 1;
  int symbol;
  A_ -= p;
  if (C_ < static_cast<std::uint32_t>(p)) {  // the LPS sub-interval
    if (A_ < p) {
      symbol = mps;
      cx = cx.t->mps;
    } else {
      symbol = 1 - mps;
      cx = cx.t->lps;
    }
    A_ = p;
  } else {
    C_ -= static_cast<std::uint32_t>(p);
    if (A_ >= kHalf) return mps;
    if (A_ < p) {
      symbol = 1 - mps;
      cx = cx.t->lps;
    } else {
      symbol = mps;
      cx = cx.t->mps;
    }
  }
  renormalise();
  return symbol;
}

inline void jd_arith_decoder::raw_fetch() {
  if (T_ == 0xFF) {
    if (*pos_ < 0x90) {
      T_ = *pos_++;
      t_ = 7;
    } else {
      T_ = 0xFF;
      t_ = 8;
    }
  } else {
    T_ = *pos_++;
    t_ = 8;
  }
}

inline int jd_arith_decoder::get_raw_bit() {
  if (t_ == 0) raw_fetch();
  --t_;
  return (T_ >> t_) & 1;
}

}  // namespace kv
