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

// The registers of an open segment. The coding passes work on a local copy (kept
// in machine registers) and write it back when they end.
struct jd_mq_registers {
  std::uint32_t C = 0;  // unsigned: a corrupt stream may push bits out of the top
  std::int32_t A = 0;
  int t = 0;
  std::int32_t T = 0;
  int S = 0;
  std::uint8_t* pos = nullptr;

  static constexpr std::int32_t kHalf = 0x800000;
  // Qe x 256 of the uniform context, whose state never changes.
  static constexpr std::int32_t kUniformP = 0x5601 * 256;

  // One MQ symbol (0 or 1), updating the context.
  [[gnu::always_inline]] inline int decode(jd_mq_context& cx);
  // The same symbol and updates by masks instead of branches: faster where the
  // symbol is hard to predict and the next context is not the same one.
  [[gnu::always_inline]] inline int decode_by_masks(jd_mq_context& cx);
  // One symbol of the uniform context.
  [[gnu::always_inline]] inline int decode_uniform();
  // One bit of a raw segment.
  [[gnu::always_inline]] inline int get_raw_bit();

  [[gnu::always_inline]] inline void byte_in();
  [[gnu::always_inline]] inline void renormalise();
  [[gnu::always_inline]] inline void raw_fetch();
};

class jd_arith_decoder {
 public:
  static constexpr int kStates = 47;
  static constexpr std::int32_t kHalf = jd_mq_registers::kHalf;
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
  int decode(jd_mq_context& cx) { return r_.decode(cx); }
  // Two symbols of the uniform context: 2 x first + second.
  int decode_uniform_pair();
  int decode_uniform() { return r_.decode_uniform(); }
  // One bit of a raw segment.
  int get_raw_bit() { return r_.get_raw_bit(); }

  // The registers, for a local copy, and the copy written back.
  const jd_mq_registers& registers() const { return r_; }
  void set_registers(const jd_mq_registers& r) { r_ = r; }

  // The transition table entry of (state, mps).
  static const jd_mq_transition* transition(int state, int mps);
  static std::int32_t qe(int state);

 private:
  jd_mq_registers r_;
  std::uint8_t* seg_start_ = nullptr;
  int seg_length_ = 0;
  bool active_ = false;
  bool mq_ = true;
  std::uint8_t saved_[2] = {0, 0};
};

inline void jd_mq_registers::byte_in() {
  if (T == 0xFF) {
    if (*pos < 0x90) {
      T = *pos++;
      C += static_cast<std::uint32_t>(T) << 1;
      T <<= 1;  // only its comparison with 0xFF and its low bits matter
      t = 7;
    } else {
      ++S;  // a marker: not consumed, ones from here on
      C += 0xFF;
      t = 8;
    }
  } else {
    T = *pos++;
    C += static_cast<std::uint32_t>(T);
    t = 8;
  }
}

inline void jd_mq_registers::renormalise() {
  // Shifts until A reaches kHalf, several bits at a time, taking in a byte
  // whenever the bits held run out (as the standard's one-bit loop does).
  int n = std::countl_zero(static_cast<std::uint32_t>(A)) - (31 - 23);
  if (n <= t) {  // the usual case: enough bits held
    A <<= n;
    C <<= n;
    t -= n;
    return;
  }
  do {
    if (t == 0) byte_in();
    const int k = n < t ? n : t;
    A <<= k;
    C <<= k;
    t -= k;
    n -= k;
  } while (n > 0);
}

inline int jd_mq_registers::decode(jd_mq_context& cx) {
  const std::int32_t p = cx.p & ~1;
  const int mps = cx.p & 1;
  int symbol;
  A -= p;
  if (C < static_cast<std::uint32_t>(p)) {  // the LPS sub-interval
    if (A < p) {
      symbol = mps;
      cx = cx.t->mps;
    } else {
      symbol = 1 - mps;
      cx = cx.t->lps;
    }
    A = p;
  } else {
    C -= static_cast<std::uint32_t>(p);
    if (A >= kHalf) return mps;
    if (A < p) {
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

inline int jd_mq_registers::decode_by_masks(jd_mq_context& cx) {
  static_assert(sizeof(jd_mq_transition) == 2 * sizeof(jd_mq_context), "lps follows mps");
  const std::int32_t p = cx.p & ~1;
  const int mps = cx.p & 1;
  A -= p;
  // All ones when C falls in the LPS sub-interval.
  const std::uint32_t lps_interval = 0u - static_cast<std::uint32_t>(C < static_cast<std::uint32_t>(p));
  // Without renormalisation (the MPS interval with A still at least kHalf) A > p,
  // so the exchange test reads false and the symbol is the MPS.
  const std::uint32_t exchange = 0u - static_cast<std::uint32_t>(A < p);
  const std::uint32_t lps = lps_interval ^ exchange;
  const std::uint32_t keep = ~(lps_interval | (0u - static_cast<std::uint32_t>(A < kHalf)));
  // The context's next state, or itself when no renormalisation follows.
  const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(&cx.t->mps) + (lps & sizeof(jd_mq_context));
  const std::uintptr_t self = reinterpret_cast<std::uintptr_t>(&cx);
  const std::uintptr_t wide_keep = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(static_cast<std::int32_t>(keep)));
  cx = *reinterpret_cast<const jd_mq_context*>((self & wide_keep) | (next & ~wide_keep));
  C -= static_cast<std::uint32_t>(p) & ~lps_interval;
  A = static_cast<std::int32_t>((static_cast<std::uint32_t>(p) & lps_interval) | (static_cast<std::uint32_t>(A) & ~lps_interval));
  const int n = std::countl_zero(static_cast<std::uint32_t>(A)) - (31 - 23);
  if (n <= t) [[likely]] {
    A <<= n;
    C <<= n;
    t -= n;
  } else {
    renormalise();
  }
  return mps ^ static_cast<int>(lps & 1);
}

inline int jd_mq_registers::decode_uniform() {
  // The uniform context's state stays 46 and its MPS 0 whatever is decoded.
  constexpr std::int32_t p = kUniformP;
  int symbol;
  A -= p;
  if (C < static_cast<std::uint32_t>(p)) {
    symbol = A < p ? 0 : 1;
    A = p;
  } else {
    C -= static_cast<std::uint32_t>(p);
    if (A >= kHalf) return 0;
    symbol = A < p ? 1 : 0;
  }
  renormalise();
  return symbol;
}

inline void jd_mq_registers::raw_fetch() {
  if (T == 0xFF) {
    if (*pos < 0x90) {
      T = *pos++;
      t = 7;
    } else {
      T = 0xFF;
      t = 8;
    }
  } else {
    T = *pos++;
    t = 8;
  }
}

inline int jd_mq_registers::get_raw_bit() {
  if (t == 0) raw_fetch();
  --t;
  return (T >> t) & 1;
}

}  // namespace kv
