/*
 * Derives a wavelet kernel's filter data from its lifting factors. The constructor stores the
 * factors, and the down-shifts for the reversible 5/3. It runs the inverse lifting steps over a
 * unit impulse at an even and at an odd position to get the low and high synthesis responses, then
 * derives the analysis responses from them by sign alternation. For an irreversible kernel it
 * scales the filters to unit low-pass DC gain and unit high-pass Nyquist gain. get_energy_gain and
 * get_bibo_gains then work from the stored taps, factors and scales; get_bibo_gains writes
 * per-step gains into the object, so it is not const.
 */
#include "KvClient/converters/j2k/j2k_kernels.h"

#include <algorithm>
#include <cmath>

#include "KvClient/converters/j2k/jd_messages.h"

namespace kv {

namespace {

// W9X7: the standard's alpha, beta, gamma, delta in single precision.
constexpr float kW9X7Factors[4] = {-1.5861343145370483f, -0.05298011749982834f, 0.8829110860824585f,
                                   0.4435068666934967f};
// The 5/3 predict and update factors, -1/2 and 1/4.
constexpr float kW5X3Factors[2] = {-0.5f, 0.25f};

// Runs the lifting steps in reverse over a unit impulse at `start`; returns the
// work array (centred on index m).
std::vector<float> SynthesisImpulse(const float* factors, int steps, int start, int m) {
  // Only the interior [-m+1, m-1] is updated, so every step reads both neighbours inside the
  // array; with m at least 38 and at most four steps, the response stays far from the ends.
  std::vector<float> x(static_cast<size_t>(2 * m + 1), 0.0f);
  x[static_cast<size_t>(m + start)] = 1.0f;
  for (int s = steps - 1; s >= 0; --s) {
    // Step s updates the positions of the other parity.
    const int parity = (s % 2 == 0) ? 1 : 0;
    for (int n = -m + 1; n <= m - 1; ++n) {
      // Normalises n % 2 for negative n, so that -1 counts as odd.
      if (((n % 2) + 2) % 2 != parity) continue;
      const size_t i = static_cast<size_t>(n + m);
      // For W5X3 with the impulse at 0, step 1 leaves x[0] = 1 and step 0 then sets x[-1] = x[1] =
      // 0.5, giving the low synthesis taps 0.5, 1, 0.5.
      x[i] = x[i] - factors[s] * (x[i - 1] + x[i + 1]);
    }
  }
  return x;
}

}  // namespace

j2k_kernels::j2k_kernels(int kernel_id, bool reversible) : kernel_id_(kernel_id), reversible_(reversible) {
  if (kernel_id == kW5X3) {
    num_steps_ = 2;
    std::copy(kW5X3Factors, kW5X3Factors + 2, factors_);
    // Only the reversible 5/3 gets down-shifts; the irreversible 5/3 keeps them zero and is
    // normalised below like W9X7.
    if (reversible) {
      downshifts_[0] = 1;
      downshifts_[1] = 2;
    }
  } else if (kernel_id == kW9X7) {
    if (reversible) {
      jd_error_report e;
      e << "The W9X7 kernel may not be used for reversible compression!";
      e.close();
    }
    num_steps_ = 4;
    std::copy(kW9X7Factors, kW9X7Factors + 4, factors_);
  } else {
    jd_error_report e;
    e << "Illegal DWT kernel ID used to construct a `j2k_kernels' object.";
    e.close();
  }

  // Work arrays: M starts at steps + 1 and becomes steps + 2M three times.
  int m = num_steps_ + 1;
  // For W5X3 m runs 3, 8, 18, 38; for W9X7 it runs 5, 14, 32, 68.
  for (int i = 0; i < 3; ++i) m = num_steps_ + 2 * m;

  // W5X3 thus has 5 and 3 taps for low and high analysis and 3 and 5 for low and high synthesis;
  // W9X7 has 9, 7, 7 and 9.
  half_length_[kLowAnalysis] = num_steps_;
  half_length_[kHighAnalysis] = num_steps_ - 1;
  half_length_[kLowSynthesis] = num_steps_ - 1;
  half_length_[kHighSynthesis] = num_steps_;
  const std::vector<float> low = SynthesisImpulse(factors_, num_steps_, 0, m);
  const std::vector<float> high = SynthesisImpulse(factors_, num_steps_, 1, m);
  for (int w = 0; w < 4; ++w) taps_[w].assign(static_cast<size_t>(2 * half_length_[w] + 1), 0.0f);
  auto tap = [](std::vector<float>& v, int half, int n) -> float& { return v[static_cast<size_t>(n + half)]; };
  for (int n = -half_length_[kLowSynthesis]; n <= half_length_[kLowSynthesis]; ++n) {
    tap(taps_[kLowSynthesis], half_length_[kLowSynthesis], n) = low[static_cast<size_t>(m + n)];
  }
  for (int n = -half_length_[kHighSynthesis]; n <= half_length_[kHighSynthesis]; ++n) {
    // The high impulse sits at position 1, so its response is centred at m + 1; for W5X3 it reads
    // -0.125, -0.25, 0.75, -0.25, -0.125.
    tap(taps_[kHighSynthesis], half_length_[kHighSynthesis], n) = high[static_cast<size_t>(m + 1 + n)];
  }
  // Analysis responses by modulation.
  for (int n = -half_length_[kLowAnalysis]; n <= half_length_[kLowAnalysis]; ++n) {
    // Multiplying by (-1)^n turns the W5X3 high synthesis into the low analysis taps -1/8, 1/4,
    // 3/4, 1/4, -1/8, and the low synthesis into the high analysis taps -1/2, 1, -1/2.
    const float sign = (n % 2 == 0) ? 1.0f : -1.0f;
    tap(taps_[kLowAnalysis], half_length_[kLowAnalysis], n) =
        sign * tap(taps_[kHighSynthesis], half_length_[kHighSynthesis], n);
  }
  for (int n = -half_length_[kHighAnalysis]; n <= half_length_[kHighAnalysis]; ++n) {
    const float sign = (n % 2 == 0) ? 1.0f : -1.0f;
    tap(taps_[kHighAnalysis], half_length_[kHighAnalysis], n) =
        sign * tap(taps_[kLowSynthesis], half_length_[kLowSynthesis], n);
  }

  // Reversible kernels keep unit scales and their taps unchanged. Synthesis taps are multiplied by
  // the inverse of the analysis scale, so each analysis and synthesis pair keeps its product; for
  // an irreversible W5X3, g = 1 and h = 0.5 + 1 + 0.5 = 2, so high_scale_ is 0.5 and the high
  // synthesis taps are doubled.
  if (!reversible) {
    // Unit DC gain of the low analysis filter, unit Nyquist gain of the high one.
    float g = 0.0f;
    for (int n = -half_length_[kLowAnalysis]; n <= half_length_[kLowAnalysis]; ++n) {
      g += tap(taps_[kLowAnalysis], half_length_[kLowAnalysis], n);
    }
    float h = 0.0f;
    for (int n = -half_length_[kHighAnalysis]; n <= half_length_[kHighAnalysis]; ++n) {
      h += ((n % 2 == 0) ? 1.0f : -1.0f) * tap(taps_[kHighAnalysis], half_length_[kHighAnalysis], n);
    }
    low_scale_ = 1.0f / g;
    high_scale_ = 1.0f / h;
    for (float& t : taps_[kLowAnalysis]) t *= low_scale_;
    for (float& t : taps_[kLowSynthesis]) t *= g;
    for (float& t : taps_[kHighAnalysis]) t *= high_scale_;
    for (float& t : taps_[kHighSynthesis]) t *= h;
  }
}

const float* j2k_kernels::get_lifting_factors(int& num_steps, float& low_scale, float& high_scale) const {
  num_steps = num_steps_;
  low_scale = low_scale_;
  high_scale = high_scale_;
  return factors_;
}

const float* j2k_kernels::get_impulse_response(int which, int& half_length) const {
  // An unknown `which` returns null without touching half_length.
  if (which < 0 || which > 3) return nullptr;
  half_length = half_length_[which];
  // Points at tap 0, so callers index from -half_length to half_length.
  return taps_[which].data() + half_length;
}

long double j2k_kernels::get_energy_gain(int which, int level) const {
  if (which != kLowSynthesis && which != kHighSynthesis) return 0.0L;
  // Level 0 means no decomposition: low 1, high 0. Analysis responses always give 0.
  if (level <= 0) return which == kLowSynthesis ? 1.0L : 0.0L;
  std::vector<long double> response(taps_[which].begin(), taps_[which].end());
  const std::vector<float>& low = taps_[kLowSynthesis];
  // Level 1 uses the taps as they are; the reversible W5X3 low synthesis 0.5, 1, 0.5 gives 1.5.
  const int exact = std::min(level, kMaxExactDepth);
  for (int round = 1; round < exact; ++round) {
    // Upsample by two and convolve with the low synthesis response.
    std::vector<long double> next(2 * response.size() + low.size() - 2, 0.0L);
    for (size_t i = 0; i < response.size(); ++i) {
      for (size_t k = 0; k < low.size(); ++k) next[2 * i + k] += static_cast<long double>(low[k]) * response[i];
    }
    response.swap(next);
  }
  long double energy = 0.0L;
  for (long double v : response) energy += v * v;
  // Each level past kMaxExactDepth doubles the energy instead of convolving further.
  for (int l = kMaxExactDepth; l < level; ++l) energy *= 2.0L;
  return energy;
}

const double* j2k_kernels::get_bibo_gains(int level, double& low_gain, double& high_gain) {
  if (level <= 0) {
    low_gain = 1.0;
    high_gain = 0.0;
    return nullptr;
  }
  constexpr int kCentre = 256;  // far beyond the widest extent reached (4 rounds)
  std::vector<double> lo(2 * kCentre + 1, 0.0), hi(2 * kCentre + 1, 0.0);
  lo[kCentre] = 1.0;
  int lo_ext = 0, hi_ext = 0, d = 1;
  low_gain = high_gain = 1.0;
  auto at = [](std::vector<double>& v, int n) -> double& { return v[static_cast<size_t>(n + kCentre)]; };
  auto abs_sum = [](const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += std::fabs(x);
    return s;
  };
  const int rounds = std::min(level, kMaxExactDepth);
  // Each round starts hi as a copy of lo and applies the steps in pairs, with taps d apart. An
  // even step adds its factor times lo's neighbours into hi; the odd step after it adds its factor
  // times hi's neighbours into lo. The L1 norm after each step is recorded as that step's gain.
  for (int r = 0; r < rounds; ++r) {
    hi = lo;
    hi_ext = lo_ext;
    high_gain = low_gain;
    for (int s = 0; s < num_steps_; s += 2) {
      for (int n = -lo_ext; n <= lo_ext; ++n) {
        const double v = factors_[s] * at(lo, n);
        at(hi, n - d) += v;
        at(hi, n + d) += v;
      }
      hi_ext += d;
      bibo_step_gains_[s] = high_gain = abs_sum(hi);
      if (s + 1 < num_steps_) {
        for (int n = -hi_ext; n <= hi_ext; ++n) {
          const double v = factors_[s + 1] * at(hi, n);
          at(lo, n - d) += v;
          at(lo, n + d) += v;
        }
        lo_ext += d;
        bibo_step_gains_[s + 1] = low_gain = abs_sum(lo);
      }
    }
    // Both responses and both gains take the subband scales, and d doubles so the next round's
    // taps are spaced as at the next coarser level.
    for (double& x : hi) x *= high_scale_;
    for (double& x : lo) x *= low_scale_;
    high_gain *= high_scale_;
    low_gain *= low_scale_;
    d *= 2;
  }
  // Holds the step gains of the last round only, overwritten on each call.
  return bibo_step_gains_;
}

}  // namespace kv
