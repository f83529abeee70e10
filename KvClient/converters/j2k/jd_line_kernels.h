#pragma once
// The arithmetic of the sample stages on whole runs of samples: lifting steps,
// interleaving of low and high halves, inverse colour transforms.
//
// Each operation has a plain form and an SSE2 form (SSE2 is part of every
// x86-64 processor, so no probe is needed). Both forms use one arithmetic and
// give identical results for every input; integer sums that could leave their
// range wrap (32-bit) or saturate (16-bit results) in the same way on both.
//
// 16-bit irreversible lifting: a step's coefficient lambda is split into an
// integer n and a fraction f/65536 (f in [-32768, 32768)), and the update is
//   t = sat16(t - (n*a + n*b + ((f*a + f*b + 0x8000) >> 16)))
// which equals t - ((round(lambda * 65536) * (a + b) + 0x8000) >> 16) computed
// without overflow.
#include <cstdint>

namespace kv {

enum class jd_line_path {
  plain,
  sse2,
};

// The path the stages use unless told otherwise: SSE2 where the compiler
// targets it (always on x86-64), else plain.
jd_line_path jd_default_line_path();

// One lifting step as the line kernels apply it: target -= step(a + b), where a
// and b are the two neighbours of each target sample in the other set.
struct jd_lifting_step {
  float lambda = 0.0f;  // irreversible coefficient
  int n = 0;            // reversible: integer multiplier; 16-bit irreversible: integer part
  int shift = 0;        // reversible down-shift
  int f = 0;            // 16-bit irreversible: fraction in 1/65536

  static jd_lifting_step reversible(int n, int shift);
  static jd_lifting_step irreversible(float lambda);
};

// t[k] -= step(a[k] + b[k]) for k in [0, count).
void jd_lift_rev32(const jd_lifting_step& step, std::int32_t* t, const std::int32_t* a, const std::int32_t* b,
                   int count, jd_line_path path);
void jd_lift_rev16(const jd_lifting_step& step, std::int16_t* t, const std::int16_t* a, const std::int16_t* b,
                   int count, jd_line_path path);
void jd_lift_irr16(const jd_lifting_step& step, std::int16_t* t, const std::int16_t* a, const std::int16_t* b,
                   int count, jd_line_path path);
void jd_lift_float(const jd_lifting_step& step, float* t, const float* a, const float* b, int count,
                   jd_line_path path);

// Interleaves `count` output samples from the low and high halves: out[0] comes
// from `first` (low when the line starts at an even coordinate, else high),
// out[1] from `second`, and so on. 16-bit samples are shifted left by `shift`
// with saturation; floats are multiplied by 2^shift.
void jd_interleave16(std::int16_t* out, const std::int16_t* first, const std::int16_t* second, int count,
                     int shift, jd_line_path path);
void jd_interleave32(std::int32_t* out, const std::int32_t* first, const std::int32_t* second, int count,
                     jd_line_path path);
void jd_interleave_float(float* out, const float* first, const float* second, int count, int shift,
                         jd_line_path path);

// out[k] = in[k] shifted left by `shift` with saturation (16-bit), or times
// 2^shift (float).
void jd_scale16(std::int16_t* out, const std::int16_t* in, int count, int shift, jd_line_path path);
void jd_scale_float(float* out, const float* in, int count, int shift, jd_line_path path);

// Inverse colour transforms in place: (Y, Cb, Cr) in (c0, c1, c2) become (R, G, B).
// Reversible (RCT): G = Y - ((Cb + Cr) >> 2), R = Cr + G, B = Cb + G.
// Irreversible (ICT): R = Y + 1.402 Cr, G = Y - 0.344136 Cb - 0.714136 Cr, B = Y + 1.772 Cb;
// on 16-bit samples with 14 fraction bits and rounding.
void jd_rct32(std::int32_t* c0, std::int32_t* c1, std::int32_t* c2, int count, jd_line_path path);
void jd_rct16(std::int16_t* c0, std::int16_t* c1, std::int16_t* c2, int count, jd_line_path path);
void jd_ict16(std::int16_t* c0, std::int16_t* c1, std::int16_t* c2, int count, jd_line_path path);
void jd_ict_float(float* c0, float* c1, float* c2, int count, jd_line_path path);

}  // namespace kv
