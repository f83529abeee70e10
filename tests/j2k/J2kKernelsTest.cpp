/*
 * Checks the wavelet kernel object against hand-derived numbers: lifting factors, downshifts and
 * scales for the 5/3 and 9/7 kernels, the symmetric impulse responses those steps produce,
 * per-level energy gains and BIBO gains. Each test constructs a j2k_kernels from a kernel id and a
 * reversibility flag and reads its tables through the accessors. A construction with an illegal id
 * or combination throws jd_decode_failure, whose text is compared in full.
 */
#include "KvClient/converters/j2k/j2k_kernels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KvClient/converters/j2k/jd_messages.h"

namespace kv {
namespace {

// get_impulse_response sets half and returns taps 0 through half of a symmetric response; they are
// copied into a vector, and a null table gives an empty one.
std::vector<float> Taps(const j2k_kernels& k, int which) {
  int half = -1;
  const float* t = k.get_impulse_response(which, half);
  // Responses are symmetric: tap 0 outward.
  return t ? std::vector<float>(t, t + half + 1) : std::vector<float>{};
}

TEST(J2kKernels, FactorsTapsAndScales) {
  struct Case {
    const char* name;
    int id;
    bool reversible;
    int steps;
    float low_scale, high_scale;
    std::vector<float> low_analysis, high_analysis, low_synthesis, high_synthesis;
  };
  // The irreversible 5/3 row differs from the reversible one only in its high scale of 0.5: the
  // high analysis taps are halved (1, -0.5 becomes 0.5, -0.25) and the high synthesis taps doubled
  // (0.75, -0.25, -0.125 becomes 1.5, -0.5, -0.25). The W9X7 row leaves its tap vectors empty
  // because its taps are checked separately below.
  const Case cases[] = {
      {"W5X3 reversible", j2k_kernels::kW5X3, true, 2, 1.0f, 1.0f, {0.75f, 0.25f, -0.125f}, {1.0f, -0.5f},
       {1.0f, 0.5f}, {0.75f, -0.25f, -0.125f}},
      {"W5X3 irreversible", j2k_kernels::kW5X3, false, 2, 1.0f, 0.5f, {0.75f, 0.25f, -0.125f},
       {0.5f, -0.25f}, {1.0f, 0.5f}, {1.5f, -0.5f, -0.25f}},
      {"W9X7", j2k_kernels::kW9X7, false, 4, 0.8128930f, 0.6150871f, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    j2k_kernels k(c.id, c.reversible);
    int steps = 0;
    float low = 0, high = 0;
    // steps, low and high are outputs, and f points at one factor per lifting step.
    const float* f = k.get_lifting_factors(steps, low, high);
    ASSERT_EQ(c.steps, steps);
    EXPECT_NEAR(c.low_scale, low, 1e-6);
    EXPECT_NEAR(c.high_scale, high, 1e-6);
    // W9X7 exposes no downshifts, and its half lengths of 4 and 3 mean 9 and 7 taps.
    if (c.id == j2k_kernels::kW9X7) {
      EXPECT_EQ(-1.5861343145370483f, f[0]);
      EXPECT_EQ(-0.05298011749982834f, f[1]);
      EXPECT_EQ(0.8829110860824585f, f[2]);
      EXPECT_EQ(0.4435068666934967f, f[3]);
      EXPECT_EQ(nullptr, k.get_lifting_downshifts());
      int half = 0;
      ASSERT_NE(nullptr, k.get_impulse_response(j2k_kernels::kLowAnalysis, half));
      EXPECT_EQ(4, half);
      ASSERT_NE(nullptr, k.get_impulse_response(j2k_kernels::kHighAnalysis, half));
      EXPECT_EQ(3, half);
      // Scaled analysis responses have unit DC and Nyquist gains.
      const std::vector<float> la = Taps(k, j2k_kernels::kLowAnalysis);
      // For a symmetric response the DC gain is the centre tap plus twice each outer tap, since
      // tap n sits at both +n and -n.
      float dc = la[0];
      for (size_t n = 1; n < la.size(); ++n) dc += 2 * la[n];
      EXPECT_NEAR(1.0, dc, 1e-6);
      EXPECT_NEAR(1.2301741, 1.0 / low, 1e-6);
      EXPECT_NEAR(1.6257860, 1.0 / high, 1e-6);
      EXPECT_NEAR(0.6029490, la[0], 1e-6);  // the familiar 9/7 analysis taps
      EXPECT_NEAR(0.2668641, la[1], 1e-6);
      continue;
    }
    // Both 5/3 variants share the factors -0.5 then 0.25; the reversible one also exposes
    // downshifts 1 and 2, one per step.
    EXPECT_EQ(-0.5f, f[0]);
    EXPECT_EQ(0.25f, f[1]);
    if (c.reversible) {
      ASSERT_NE(nullptr, k.get_lifting_downshifts());
      EXPECT_EQ(1, k.get_lifting_downshifts()[0]);
      EXPECT_EQ(2, k.get_lifting_downshifts()[1]);
    }
    EXPECT_EQ(c.low_analysis, Taps(k, j2k_kernels::kLowAnalysis));
    EXPECT_EQ(c.high_analysis, Taps(k, j2k_kernels::kHighAnalysis));
    EXPECT_EQ(c.low_synthesis, Taps(k, j2k_kernels::kLowSynthesis));
    EXPECT_EQ(c.high_synthesis, Taps(k, j2k_kernels::kHighSynthesis));
  }
  // A which of 4 is rejected with a null table.
  int half = 7;
  EXPECT_EQ(nullptr, j2k_kernels(j2k_kernels::kW5X3, true).get_impulse_response(4, half));
}

TEST(J2kKernels, RefusesW9X7ReversibleAndUnknownIds) {
  struct Case {
    const char* name;
    int id;
    bool reversible;
    const char* text;
  };
  // Asking for id 0 with reversible set gives the W9X7 message; ids 2 and -1 give the generic
  // illegal-id text whatever the reversible flag.
  const Case cases[] = {
      {"W9X7 reversible", 0, true, "The W9X7 kernel may not be used for reversible compression!"},
      {"id 2", 2, false, "Illegal DWT kernel ID used to construct a `j2k_kernels' object."},
      {"id -1", -1, true, "Illegal DWT kernel ID used to construct a `j2k_kernels' object."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      j2k_kernels k(c.id, c.reversible);
      ADD_FAILURE() << "constructed";
    } catch (const jd_decode_failure& f) {
      EXPECT_EQ(std::string("J2K Error:\n") + c.text, f.what());
    }
  }
}

TEST(J2kKernels, EnergyGains) {
  j2k_kernels w53(j2k_kernels::kW5X3, true);
  // Level 0 gives the low band unit gain and the high band none. At level 1 the gain is the sum of
  // squared synthesis taps, each outer tap counted twice: low {1, 0.5} gives 1 + 2*0.25 = 1.5, and
  // high {0.75, -0.25, -0.125} gives 0.5625 + 2*(0.0625 + 0.015625) = 0.71875.
  EXPECT_EQ(1.0L, w53.get_energy_gain(j2k_kernels::kLowSynthesis, 0));
  EXPECT_EQ(0.0L, w53.get_energy_gain(j2k_kernels::kHighSynthesis, 0));
  EXPECT_DOUBLE_EQ(1.5, static_cast<double>(w53.get_energy_gain(j2k_kernels::kLowSynthesis, 1)));
  EXPECT_DOUBLE_EQ(0.71875, static_cast<double>(w53.get_energy_gain(j2k_kernels::kHighSynthesis, 1)));
  for (int id : {j2k_kernels::kW5X3, j2k_kernels::kW9X7}) {
    SCOPED_TRACE(id);
    j2k_kernels k(id, false);
    for (int which : {j2k_kernels::kLowSynthesis, j2k_kernels::kHighSynthesis}) {
      // Level 6 must be exactly four times level 4 for both kernels and both bands.
      const long double g4 = k.get_energy_gain(which, 4);
      EXPECT_DOUBLE_EQ(static_cast<double>(4 * g4), static_cast<double>(k.get_energy_gain(which, 6)));
      // Each level roughly doubles the energy of an orthonormal-like kernel.
      EXPECT_GT(k.get_energy_gain(which, 3), k.get_energy_gain(which, 2));
    }
  }
  // 9/7 low-pass synthesis energy at level 1 with unit-DC analysis scaling.
  j2k_kernels w97(j2k_kernels::kW9X7, false);
  EXPECT_NEAR(1.9659, static_cast<double>(w97.get_energy_gain(j2k_kernels::kLowSynthesis, 1)), 1e-3);
}

TEST(J2kKernels, BiboGains) {
  j2k_kernels w53(j2k_kernels::kW5X3, true);
  double low = -1, high = -1;
  EXPECT_EQ(nullptr, w53.get_bibo_gains(0, low, high));
  EXPECT_EQ(1.0, low);
  EXPECT_EQ(0.0, high);
  // At depth 1 the table has one entry per lifting step, each the sum of absolute taps after that
  // step, for example 0.125 + 0.25 + 0.75 + 0.25 + 0.125 = 1.5; the returned low and high are 1.5
  // and 2.0.
  const double* steps = w53.get_bibo_gains(1, low, high);
  ASSERT_NE(nullptr, steps);
  EXPECT_DOUBLE_EQ(2.0, steps[0]);  // |{-0.5, 1, -0.5}|
  EXPECT_DOUBLE_EQ(1.5, steps[1]);  // |{-0.125, 0.25, 0.75, 0.25, -0.125}|
  EXPECT_DOUBLE_EQ(1.5, low);
  EXPECT_DOUBLE_EQ(2.0, high);
  j2k_kernels w97(j2k_kernels::kW9X7, false);
  double l4 = 0, h4 = 0, l9 = 0, h9 = 0;
  // Depth 9 must return the same gains as depth 4.
  ASSERT_NE(nullptr, w97.get_bibo_gains(4, l4, h4));
  w97.get_bibo_gains(9, l9, h9);
  EXPECT_EQ(l4, l9);  // computed to depth 4 only
  EXPECT_EQ(h4, h9);
  EXPECT_GT(l4, 1.0);
  EXPECT_GT(h4, 0.5);
}

}  // namespace
}  // namespace kv
