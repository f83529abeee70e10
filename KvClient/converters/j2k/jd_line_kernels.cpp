/*
 * Kernels for the line stages: lifting steps, interleaving two half-lines into one, power-of-two
 * scaling, and the inverse RCT and ICT. Each kernel runs an SSE2 loop over whole vectors when the
 * build has SSE2 and the caller asks for the sse2 path. A scalar loop then continues from the
 * index where the vector loop stopped, so every sample is handled by exactly one of the two. The
 * lifting kernels read their multipliers from a jd_lifting_step built by its reversible or
 * irreversible factory.
 */
#include "KvClient/converters/j2k/jd_line_kernels.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
// Without SSE2 only the scalar loops are compiled, and jd_default_line_path returns plain.
#define KV_HAVE_SSE2 1
#else
#define KV_HAVE_SSE2 0
#endif

namespace kv {

namespace {

// Caps the irreversible lambda at 32767 in magnitude, which keeps its integer part n within the
// 16-bit lanes the 16-bit vector kernels multiply by.
constexpr int kIrrCoefficientLimit = 32767;

std::int16_t Saturate16(std::int32_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, INT16_MIN, INT16_MAX));
}

// Wrapping 32-bit arithmetic, as the vector units do it.
std::int32_t WrapAdd(std::int32_t a, std::int32_t b) {
  // Casting through uint32 makes overflow wrap instead of being undefined, so the scalar loops
  // match _mm_add_epi32 and _mm_sub_epi32 bit for bit.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t WrapSub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
std::int32_t WrapMul(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// Computes (2^(shift-1) + n*sum) >> shift, a rounded division by 2^shift. For example, n = 1,
// shift = 2 and sum = 5 gives (2 + 5) >> 2 = 1, and sum = -5 gives -3 >> 2 = -1.
std::int32_t ReversibleUpdate(const jd_lifting_step& step, std::int32_t sum) {
  const std::int32_t offset = step.shift > 0 ? (1 << (step.shift - 1)) : 0;
  return WrapAdd(offset, WrapMul(step.n, sum)) >> step.shift;
}

// ICT constants: floats for the float path, 14-bit fixed point for the 16-bit path.
constexpr float kCrToR = 1.402f;
// The float ICT factors; the G terms are subtracted, so these are positive.
constexpr float kCbToG = 0.3441362862010222f;
constexpr float kCrToG = 0.7141362862010222f;
constexpr float kCbToB = 1.772f;
constexpr int kIctFractionBits = 14;
constexpr std::int16_t kIctOne = 16384;
// Each factor is the float factor times 16384, truncated: 1.402 * 16384 = 22970.4 gives 22970, and
// 1.772 * 16384 gives 29032. The G factors are stored negative so that every term is added.
constexpr std::int16_t kIctCrToR = 22970;
constexpr std::int16_t kIctCbToG = -5638;
constexpr std::int16_t kIctCrToG = -11700;
constexpr std::int16_t kIctCbToB = 29032;
// Half of 2^14, added before the shift so the shift rounds to nearest.
constexpr std::int32_t kIctRounding = 1 << (kIctFractionBits - 1);

#if KV_HAVE_SSE2
// Unpacking v with itself puts each sample in the top half of a 32-bit lane, and the arithmetic
// shift by 16 sign-extends it.
__m128i Widen16Low(__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }
__m128i Widen16High(__m128i v) { return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16); }
// Each 32-bit lane holds lo in its low 16 bits and hi in its high 16 bits. _mm_madd_epi16 against
// interleaved (x, y) pairs then yields lo*x + hi*y per lane.
__m128i PairConstant(std::int16_t lo, std::int16_t hi) {
  return _mm_set1_epi32(static_cast<std::int32_t>(static_cast<std::uint16_t>(lo)) |
                        static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(hi)) << 16));
}
// Unaligned forms, since callers may pass pointers at any sample offset.
__m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
#endif

}  // namespace

jd_line_path jd_default_line_path() { return KV_HAVE_SSE2 ? jd_line_path::sse2 : jd_line_path::plain; }

// The shift is clamped to 0..30 so that 1 << (shift - 1) and the 32-bit shifts stay defined.
// lambda records n / 2^shift, so n = 1 and shift = 2 give 0.25.
jd_lifting_step jd_lifting_step::reversible(int n, int shift) {
  jd_lifting_step s;
  s.n = n;
  s.shift = std::clamp(shift, 0, 30);
  s.lambda = static_cast<float>(std::ldexp(static_cast<double>(n), -s.shift));
  return s;
}

// Splits lambda into an integer n and a fraction f in 1/65536 units, with f in [-32768, 32767] so
// it fits a 16-bit lane. For example, 0.75 gives fixed = 49152, n = (49152 + 32768) >> 16 = 1 and
// f = -16384, that is 1 - 0.25.
jd_lifting_step jd_lifting_step::irreversible(float lambda) {
  jd_lifting_step s;
  s.lambda = std::clamp(lambda, -static_cast<float>(kIrrCoefficientLimit), static_cast<float>(kIrrCoefficientLimit));
  const long long fixed = std::llround(static_cast<double>(s.lambda) * 65536.0);
  // n with lambda - n in [-0.5, 0.5); the rest is the fraction.
  const long long n = (fixed + 32768) >> 16;
  s.n = static_cast<int>(n);
  s.f = static_cast<int>(fixed - n * 65536);
  return s;
}

// Computes t -= (offset + n*(a+b)) >> shift. SSE2 has no 32-bit low multiply, so the vector loop
// runs only for n = 1 or -1, where n*sum becomes an add or subtract; any other n leaves the whole
// line to the scalar loop.
void jd_lift_rev32(const jd_lifting_step& step, std::int32_t* t, const std::int32_t* a, const std::int32_t* b,
                   int count, jd_line_path path) {
  int k = 0;
#if KV_HAVE_SSE2
  if (path == jd_line_path::sse2 && (step.n == 1 || step.n == -1)) {
    const __m128i offset = _mm_set1_epi32(step.shift > 0 ? (1 << (step.shift - 1)) : 0);
    // _mm_sra_epi32 reads its count from the low 64 bits of a register, so one count serves every
    // lane.
    const __m128i shift = _mm_cvtsi32_si128(step.shift);
    for (; k + 4 <= count; k += 4) {
      const __m128i sum = _mm_add_epi32(Load(a + k), Load(b + k));
      const __m128i v = step.n == 1 ? _mm_add_epi32(offset, sum) : _mm_sub_epi32(offset, sum);
      Store(t + k, _mm_sub_epi32(Load(t + k), _mm_sra_epi32(v, shift)));
    }
  }
#endif
  for (; k < count; ++k) t[k] = WrapSub(t[k], ReversibleUpdate(step, WrapAdd(a[k], b[k])));
}

// The vector form pairs a with b and multiplies by (n, n), giving n*a + n*b exactly in 32 bits per
// lane. It needs n within ±32767 to fit 16 bits; outside that range every sample takes the scalar
// loop. Packing with signed saturation matches Saturate16.
void jd_lift_rev16(const jd_lifting_step& step, std::int16_t* t, const std::int16_t* a, const std::int16_t* b,
                   int count, jd_line_path path) {
  int k = 0;
#if KV_HAVE_SSE2
  if (path == jd_line_path::sse2 && step.n >= -32767 && step.n <= 32767) {
    const __m128i nn = PairConstant(static_cast<std::int16_t>(step.n), static_cast<std::int16_t>(step.n));
    const __m128i offset = _mm_set1_epi32(step.shift > 0 ? (1 << (step.shift - 1)) : 0);
    const __m128i shift = _mm_cvtsi32_si128(step.shift);
    for (; k + 8 <= count; k += 8) {
      const __m128i va = Load(a + k), vb = Load(b + k), vt = Load(t + k);
      const __m128i lo = _mm_sra_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(va, vb), nn), offset), shift);
      const __m128i hi = _mm_sra_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(va, vb), nn), offset), shift);
      Store(t + k, _mm_packs_epi32(_mm_sub_epi32(Widen16Low(vt), lo), _mm_sub_epi32(Widen16High(vt), hi)));
    }
  }
#endif
  for (; k < count; ++k) {
    // n * a + n * b is exact in 32 bits for the multipliers the vector form takes.
    const std::int32_t sum = WrapAdd(WrapMul(step.n, a[k]), WrapMul(step.n, b[k]));
    const std::int32_t offset = step.shift > 0 ? (1 << (step.shift - 1)) : 0;
    t[k] = Saturate16(WrapSub(t[k], WrapAdd(offset, sum) >> step.shift));
  }
}

// Subtracts n*(a+b) + round(f*(a+b) / 65536). With lambda 0.75 (n = 1, f = -16384) and a + b =
// 100, whole = 100 and fraction = (-1638400 + 32768) >> 16 = -25, so t falls by 75. The vector
// loop forms the same two terms with madd against (n, n) and (f, f).
void jd_lift_irr16(const jd_lifting_step& step, std::int16_t* t, const std::int16_t* a, const std::int16_t* b,
                   int count, jd_line_path path) {
  int k = 0;
#if KV_HAVE_SSE2
  if (path == jd_line_path::sse2) {
    const __m128i nn = PairConstant(static_cast<std::int16_t>(step.n), static_cast<std::int16_t>(step.n));
    const __m128i ff = PairConstant(static_cast<std::int16_t>(step.f), static_cast<std::int16_t>(step.f));
    const __m128i half = _mm_set1_epi32(0x8000);
    for (; k + 8 <= count; k += 8) {
      const __m128i va = Load(a + k), vb = Load(b + k), vt = Load(t + k);
      const __m128i ab_lo = _mm_unpacklo_epi16(va, vb), ab_hi = _mm_unpackhi_epi16(va, vb);
      const __m128i d_lo = _mm_add_epi32(_mm_madd_epi16(ab_lo, nn),
                                         _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(ab_lo, ff), half), 16));
      const __m128i d_hi = _mm_add_epi32(_mm_madd_epi16(ab_hi, nn),
                                         _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(ab_hi, ff), half), 16));
      Store(t + k, _mm_packs_epi32(_mm_sub_epi32(Widen16Low(vt), d_lo), _mm_sub_epi32(Widen16High(vt), d_hi)));
    }
  }
#endif
  for (; k < count; ++k) {
    const std::int32_t whole = WrapAdd(WrapMul(step.n, a[k]), WrapMul(step.n, b[k]));
    const std::int32_t fraction = WrapAdd(WrapAdd(WrapMul(step.f, a[k]), WrapMul(step.f, b[k])), 0x8000) >> 16;
    t[k] = Saturate16(WrapSub(t[k], WrapAdd(whole, fraction)));
  }
}

// Computes t -= lambda * (a + b), adding before multiplying in both loops.
void jd_lift_float(const jd_lifting_step& step, float* t, const float* a, const float* b, int count,
                   jd_line_path path) {
  const float lambda = step.lambda;
  int k = 0;
#if KV_HAVE_SSE2
  if (path == jd_line_path::sse2) {
    const __m128 l = _mm_set1_ps(lambda);
    for (; k + 4 <= count; k += 4) {
      const __m128 sum = _mm_add_ps(_mm_loadu_ps(a + k), _mm_loadu_ps(b + k));
      _mm_storeu_ps(t + k, _mm_sub_ps(_mm_loadu_ps(t + k), _mm_mul_ps(l, sum)));
    }
  }
#endif
  for (; k < count; ++k) {
    const float sum = a[k] + b[k];
    const float product = lambda * sum;
    // Like the vector loop, the sum is formed first and then scaled, so both loops round the same
    // way.
    t[k] = t[k] - product;
  }
}

// Writes first[i] to out[2i] and second[i] to out[2i+1], each shifted left by shift. count is the
// number of output samples, so an odd count ends on a sample from first. Each vector iteration
// produces 16 outputs, and the scalar loop resumes at x = 2i.
void jd_interleave16(std::int16_t* out, const std::int16_t* first, const std::int16_t* second, int count,
                     int shift, jd_line_path path) {
  shift = std::clamp(shift, 0, 15);
  // Inputs are first clamped to the range that survives the left shift: with shift 3 the limits
  // are -4096..4095, and 4095 << 3 = 32760.
  const std::int16_t low_limit = static_cast<std::int16_t>(INT16_MIN >> shift);
  const std::int16_t high_limit = static_cast<std::int16_t>(INT16_MAX >> shift);
  int i = 0;  // pairs done
#if KV_HAVE_SSE2
  if (path == jd_line_path::sse2) {
    const __m128i lo = _mm_set1_epi16(low_limit), hi = _mm_set1_epi16(high_limit);
    const __m128i count_reg = _mm_cvtsi32_si128(shift);
    for (; 2 * (i + 8) <= count; i += 8) {
      __m128i f = Load(first + i), s = Load(second + i);
      // With shift 0 the limits span all of int16, so the vector loop skips the clamp.
      if (shift > 0) {
        f = _mm_sll_epi16(_mm_min_epi16(_mm_max_epi16(f, lo), hi), count_reg);
        s = _mm_sll_epi16(_mm_min_epi16(_mm_max_epi16(s, lo), hi), count_reg);
      }
      Store(out + 2 * i, _mm_unpacklo_epi16(f, s));
      Store(out + 2 * i + 8, _mm_unpackhi_epi16(f, s));
    }
  }
#endif
  auto scaled = [&](std::int16_t v) {
    // Shifting the uint16 bit pattern avoids left-shifting a negative int; after the clamp, the
    // low 16 bits are the exact product.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(std::clamp(v, low_limit, high_limit)) << shift);
  };
  for (int x = 2 * i; x < count; ++x) out[x] = scaled((x & 1) ? second[x >> 1] : first[x >> 1]);
}

// Same pairing as the 16-bit form, with no scaling; 8 outputs per vector iteration.
void jd_interleave32(std::int32_t* out, const std::int32_t* first, const std::int32_t* second, int count,
                     jd_line_path path) {
  int i = 0;
#if KV_HAVE_SSE2
  if (path == jd_line_path::sse2) {
    for (; 2 * (i + 4) <= count; i += 4) {
      const __m128i f = Load(first + i), s = Load(second + i);
      Store(out + 2 * i, _mm_unpacklo_epi32(f, s));
      Store(out + 2 * i + 4, _mm_unpackhi_epi32(f, s));
    }
  }
#endif
  for (int x = 2 * i; x < count; ++x) out[x] = (x & 1) ? second[x >> 1] : first[x >> 1];
}

void jd_interleave_float(float* out, const float* first, const float* second, int count, int shift,
                         jd_line_path path) {
  // Multiplies by 2^shift with shift clamped to 0..30; a float needs no range clamp.
  const float scale = std::ldexp(1.0f, std::clamp(shift, 0, 30));
  int i = 0;
#if KV_HAVE_SSE2
  if (path == jd_line_path::sse2) {
    const __m128 sc = _mm_set1_ps(scale);
    for (; 2 * (i + 4) <= count; i += 4) {
      const __m128 f = _mm_mul_ps(_mm_loadu_ps(first + i), sc), s = _mm_mul_ps(_mm_loadu_ps(second + i), sc);
      _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(f, s));
      _mm_storeu_ps(out + 2 * i + 4, _mm_unpackhi_ps(f, s));
    }
  }
#endif
  for (int x = 2 * i; x < count; ++x) out[x] = ((x & 1) ? second[x >> 1] : first[x >> 1]) * scale;
}

// Single-line form of the 16-bit interleave scaling: clamp to what survives the shift, then shift
// left.
void jd_scale16(std::int16_t* out, const std::int16_t* in, int count, int shift, jd_line_path path) {
  shift = std::clamp(shift, 0, 15);
  const std::int16_t low_limit = static_cast<std::int16_t>(INT16_MIN >> shift);
  const std::int16_t high_limit = static_cast<std::int16_t>(INT16_MAX >> shift);
  int k = 0;
#if KV_HAVE_SSE2
  if (path == jd_line_path::sse2) {
    const __m128i lo = _mm_set1_epi16(low_limit), hi = _mm_set1_epi16(high_limit);
    const __m128i count_reg = _mm_cvtsi32_si128(shift);
    for (; k + 8 <= count; k += 8) {
      Store(out + k, _mm_sll_epi16(_mm_min_epi16(_mm_max_epi16(Load(in + k), lo), hi), count_reg));
    }
  }
#endif
  for (; k < count; ++k) {
    out[k] = static_cast<std::int16_t>(static_cast<std::uint16_t>(std::clamp(in[k], low_limit, high_limit)) << shift);
  }
}

void jd_scale_float(float* out, const float* in, int count, int shift, jd_line_path path) {
  const float scale = std::ldexp(1.0f, std::clamp(shift, 0, 30));
  int k = 0;
#if KV_HAVE_SSE2
  if (path == jd_line_path::sse2) {
    const __m128 sc = _mm_set1_ps(scale);
    for (; k + 4 <= count; k += 4) _mm_storeu_ps(out + k, _mm_mul_ps(_mm_loadu_ps(in + k), sc));
  }
#endif
  for (; k < count; ++k) out[k] = in[k] * scale;
}

// Computes G = Y - ((Cb + Cr) >> 2), R = Cr + G and B = Cb + G, with all three inputs read before
// any store, so it works in place. For example, Y = 100, Cb = 10 and Cr = -2 give G = 98, R = 96
// and B = 108. _mm_srai_epi32 floors the same way as >>.
void jd_rct32(std::int32_t* c0, std::int32_t* c1, std::int32_t* c2, int count, jd_line_path path) {
  int k = 0;
#if KV_HAVE_SSE2
  if (path == jd_line_path::sse2) {
    for (; k + 4 <= count; k += 4) {
      const __m128i y = Load(c0 + k), cb = Load(c1 + k), cr = Load(c2 + k);
      const __m128i g = _mm_sub_epi32(y, _mm_srai_epi32(_mm_add_epi32(cb, cr), 2));
      Store(c0 + k, _mm_add_epi32(cr, g));
      Store(c1 + k, g);
      Store(c2 + k, _mm_add_epi32(cb, g));
    }
  }
#endif
  for (; k < count; ++k) {
    const std::int32_t y = c0[k], cb = c1[k], cr = c2[k];
    const std::int32_t g = WrapSub(y, WrapAdd(cb, cr) >> 2);
    c0[k] = WrapAdd(cr, g);
    c1[k] = g;
    c2[k] = WrapAdd(cb, g);
  }
}

// Widens to 32 bits so that Cb + Cr and the sums cannot wrap, then saturates to 16 bits:
// packs_epi32 in the vector loop, Saturate16 in the scalar one.
void jd_rct16(std::int16_t* c0, std::int16_t* c1, std::int16_t* c2, int count, jd_line_path path) {
  int k = 0;
#if KV_HAVE_SSE2
  if (path == jd_line_path::sse2) {
    for (; k + 8 <= count; k += 8) {
      const __m128i y = Load(c0 + k), cb = Load(c1 + k), cr = Load(c2 + k);
      const __m128i cb_lo = Widen16Low(cb), cb_hi = Widen16High(cb);
      const __m128i cr_lo = Widen16Low(cr), cr_hi = Widen16High(cr);
      const __m128i g_lo = _mm_sub_epi32(Widen16Low(y), _mm_srai_epi32(_mm_add_epi32(cb_lo, cr_lo), 2));
      const __m128i g_hi = _mm_sub_epi32(Widen16High(y), _mm_srai_epi32(_mm_add_epi32(cb_hi, cr_hi), 2));
      Store(c0 + k, _mm_packs_epi32(_mm_add_epi32(cr_lo, g_lo), _mm_add_epi32(cr_hi, g_hi)));
      Store(c1 + k, _mm_packs_epi32(g_lo, g_hi));
      Store(c2 + k, _mm_packs_epi32(_mm_add_epi32(cb_lo, g_lo), _mm_add_epi32(cb_hi, g_hi)));
    }
  }
#endif
  for (; k < count; ++k) {
    const std::int32_t y = c0[k], cb = c1[k], cr = c2[k];
    const std::int32_t g = y - ((cb + cr) >> 2);
    c0[k] = Saturate16(cr + g);
    c1[k] = Saturate16(g);
    c2[k] = Saturate16(cb + g);
  }
}

// Computes R = (16384*Y + 22970*Cr + 8192) >> 14, and G and B the same way. For example, Y = 1000
// and Cr = 100 give (16384000 + 2297000 + 8192) >> 14 = 1140. In the vector loop, G has three
// terms, so Cr paired with zero is multiplied by (kIctCrToG, 0) and added to the (Y, Cb) product.
void jd_ict16(std::int16_t* c0, std::int16_t* c1, std::int16_t* c2, int count, jd_line_path path) {
  int k = 0;
#if KV_HAVE_SSE2
  if (path == jd_line_path::sse2) {
    const __m128i r_coef = PairConstant(kIctOne, kIctCrToR);   // (Y, Cr)
    const __m128i g_coef = PairConstant(kIctOne, kIctCbToG);   // (Y, Cb)
    const __m128i g_coef2 = PairConstant(kIctCrToG, 0);        // (Cr, 0)
    const __m128i b_coef = PairConstant(kIctOne, kIctCbToB);   // (Y, Cb)
    const __m128i round = _mm_set1_epi32(kIctRounding);
    const __m128i zero = _mm_setzero_si128();
    for (; k + 8 <= count; k += 8) {
      const __m128i y = Load(c0 + k), cb = Load(c1 + k), cr = Load(c2 + k);
      const __m128i ycr_lo = _mm_unpacklo_epi16(y, cr), ycr_hi = _mm_unpackhi_epi16(y, cr);
      const __m128i ycb_lo = _mm_unpacklo_epi16(y, cb), ycb_hi = _mm_unpackhi_epi16(y, cb);
      const __m128i cr0_lo = _mm_unpacklo_epi16(cr, zero), cr0_hi = _mm_unpackhi_epi16(cr, zero);
      auto finish = [&](__m128i lo, __m128i hi) {
        return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo, round), kIctFractionBits),
                               _mm_srai_epi32(_mm_add_epi32(hi, round), kIctFractionBits));
      };
      const __m128i r = finish(_mm_madd_epi16(ycr_lo, r_coef), _mm_madd_epi16(ycr_hi, r_coef));
      const __m128i g = finish(_mm_add_epi32(_mm_madd_epi16(ycb_lo, g_coef), _mm_madd_epi16(cr0_lo, g_coef2)),
                               _mm_add_epi32(_mm_madd_epi16(ycb_hi, g_coef), _mm_madd_epi16(cr0_hi, g_coef2)));
      const __m128i b = finish(_mm_madd_epi16(ycb_lo, b_coef), _mm_madd_epi16(ycb_hi, b_coef));
      Store(c0 + k, r);
      Store(c1 + k, g);
      Store(c2 + k, b);
    }
  }
#endif
  for (; k < count; ++k) {
    // An int16 times 16384 is promoted to int and fits easily, so the products need no wrapping
    // helpers.
    const std::int32_t y = c0[k] * kIctOne, cb = c1[k], cr = c2[k];
    c0[k] = Saturate16((y + kIctCrToR * cr + kIctRounding) >> kIctFractionBits);
    c1[k] = Saturate16((y + kIctCbToG * cb + kIctCrToG * cr + kIctRounding) >> kIctFractionBits);
    c2[k] = Saturate16((y + kIctCbToB * cb + kIctRounding) >> kIctFractionBits);
  }
}

// Computes R = Y + 1.402 Cr, G = Y - kCbToG Cb - kCrToG Cr and B = Y + 1.772 Cb, in place, with
// all three inputs read first.
void jd_ict_float(float* c0, float* c1, float* c2, int count, jd_line_path path) {
  int k = 0;
#if KV_HAVE_SSE2
  if (path == jd_line_path::sse2) {
    const __m128 cr_r = _mm_set1_ps(kCrToR), cb_g = _mm_set1_ps(kCbToG), cr_g = _mm_set1_ps(kCrToG),
                 cb_b = _mm_set1_ps(kCbToB);
    for (; k + 4 <= count; k += 4) {
      const __m128 y = _mm_loadu_ps(c0 + k), cb = _mm_loadu_ps(c1 + k), cr = _mm_loadu_ps(c2 + k);
      _mm_storeu_ps(c0 + k, _mm_add_ps(y, _mm_mul_ps(cr_r, cr)));
      _mm_storeu_ps(c1 + k, _mm_sub_ps(_mm_sub_ps(y, _mm_mul_ps(cb_g, cb)), _mm_mul_ps(cr_g, cr)));
      _mm_storeu_ps(c2 + k, _mm_add_ps(y, _mm_mul_ps(cb_b, cb)));
    }
  }
#endif
  for (; k < count; ++k) {
    const float y = c0[k], cb = c1[k], cr = c2[k];
    const float r_term = kCrToR * cr, gb_term = kCbToG * cb, gr_term = kCrToG * cr, b_term = kCbToB * cb;
    c0[k] = y + r_term;
    // The subtractions are done in the vector loop's order, so both loops round alike.
    c1[k] = (y - gb_term) - gr_term;
    c2[k] = y + b_term;
  }
}

}  // namespace kv
