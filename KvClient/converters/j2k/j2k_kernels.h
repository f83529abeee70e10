#pragma once
// A wavelet kernel of ISO/IEC 15444-1 Annex F as a lifting factorisation, with the
// analysis and synthesis impulse responses, scale factors, energy gains (used for
// quantisation steps) and BIBO gains (used to bound intermediate dynamic range)
// derived from it. The inverse transform itself runs elsewhere on these factors.
#include <vector>

namespace kv {

class j2k_kernels {
 public:
  static constexpr int kW9X7 = 0;
  static constexpr int kW5X3 = 1;
  static constexpr int kMaxSteps = 4;
  // Gains are computed exactly up to this depth and extrapolated beyond it.
  static constexpr int kMaxExactDepth = 4;
  enum Response { kLowAnalysis = 0, kHighAnalysis = 1, kLowSynthesis = 2, kHighSynthesis = 3 };

  // Raises a decoder error for an unknown id, or for W9X7 with reversible set.
  j2k_kernels(int kernel_id, bool reversible);

  int kernel_id() const { return kernel_id_; }
  bool is_reversible() const { return reversible_; }

  const float* get_lifting_factors(int& num_steps, float& low_scale, float& high_scale) const;
  // Down-shifts of the reversible steps; null for an irreversible kernel.
  const int* get_lifting_downshifts() const { return reversible_ ? downshifts_ : nullptr; }
  // The centred taps [-half_length, half_length] of a response (pointer to tap 0);
  // null for an unknown `which`.
  const float* get_impulse_response(int which, int& half_length) const;
  // Energy gain of a synthesis response (kLowSynthesis or kHighSynthesis) at a level.
  long double get_energy_gain(int which, int level) const;
  // BIBO gains at a level: the per-step gains of the last round (null at level 0).
  const double* get_bibo_gains(int level, double& low_gain, double& high_gain);

 private:
  int kernel_id_;
  bool reversible_;
  int num_steps_ = 0;
  float factors_[kMaxSteps] = {};
  int downshifts_[kMaxSteps] = {};
  float low_scale_ = 1.0f;
  float high_scale_ = 1.0f;
  int half_length_[4] = {};
  std::vector<float> taps_[4];  // each 2 * half_length + 1 taps, centred
  double bibo_step_gains_[kMaxSteps] = {};
};

}  // namespace kv
