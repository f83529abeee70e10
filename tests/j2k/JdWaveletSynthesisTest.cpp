// The sample stages against the standard's inverse DWT written out in the test:
// reversible data comes back exactly, irreversible data within float tolerance,
// on both sample widths and both line paths.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "KvClient/converters/j2k/j2k_kernels.h"
#include "KvClient/converters/j2k/jd_block_to_lines.h"
#include "KvClient/converters/j2k/jd_line.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_sample_arena.h"
#include "KvClient/converters/j2k/jd_wavelet_synthesis.h"
#include "support/DwtReference.h"

namespace {

using kv::jd_line_path;
using kv::jd_rect;
using kvtest::Plane;

struct Case {
  const char* name;
  jd_rect rect;
  int levels;
  int block_height, block_width;
};

// Origins odd and even, sizes down to one sample, more levels than a side can halve.
const Case kCases[] = {
    {"square", {0, 0, 32, 32}, 3, 8, 8},
    {"odd_origin", {3, 5, 29, 23}, 3, 4, 8},
    {"wide_short", {1, 0, 3, 67}, 2, 64, 64},
    {"one_column_even", {0, 4, 17, 1}, 2, 4, 4},
    {"one_column_odd", {2, 7, 13, 1}, 3, 4, 4},
    {"one_row_odd", {9, 2, 1, 19}, 3, 16, 4},
    {"one_sample_odd", {1, 1, 1, 1}, 2, 4, 4},
    {"two_by_two", {5, 5, 2, 2}, 1, 4, 4},
    {"deep", {7, 3, 41, 37}, 5, 16, 16},
    {"no_levels", {2, 3, 9, 11}, 0, 4, 8},
    {"small_blocks", {0, 1, 33, 31}, 2, 1, 2},
    {"no_columns", {7, 2, 2, 0}, 2, 4, 4},
    {"no_rows", {3, 3, 0, 5}, 1, 4, 4},
};

Plane RandomImage(const jd_rect& rect, std::mt19937& rng, bool integers, int precision) {
  Plane p(rect);
  const int half = integers ? 1 << (precision - 1) : 1;
  std::uniform_int_distribution<int> ints(-half, half - 1);
  std::uniform_real_distribution<double> reals(-0.5, 0.5);
  for (double& v : p.v) v = integers ? ints(rng) : reals(rng);
  return p;
}

TEST(JdWaveletSynthesis, ReversibleTilesComeBackExactly) {
  std::mt19937 rng(7);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Plane image = RandomImage(c.rect, rng, true, 8);
    const auto bands = kvtest::ForwardDwt(image, c.levels, true);
    // The reference itself is exact.
    const Plane back = kvtest::InverseDwt(bands, true);
    ASSERT_EQ(back.v, image.v);
    for (bool sixteen : {false, true}) {
      for (jd_line_path path : {jd_line_path::plain, jd_line_path::sse2}) {
        SCOPED_TRACE(testing::Message() << (sixteen ? "16-bit" : "32-bit") << (path == jd_line_path::sse2 ? " sse2" : " plain"));
        auto feed = kvtest::MakeStageFeed(bands, true, kv::j2k_kernels::kW5X3, 20, 1.0f, c.block_height, c.block_width);
        const Plane out = kvtest::RunStages(feed, sixteen, path);
        ASSERT_EQ(out.rect.width, image.rect.width);
        ASSERT_EQ(out.rect.height, image.rect.height);
        EXPECT_EQ(out.v, image.v);
      }
    }
  }
}

// Quantises the bands as an encoder would: index = coefficient / (step x 2^gain),
// the band gain being the number of high-pass directions.
kvtest::Decomposition Quantise(const kvtest::Decomposition& d, double step, kvtest::Decomposition& dequantised) {
  kvtest::Decomposition q = d;
  dequantised = d;
  auto run = [&](Plane& qp, Plane& dp, int gain) {
    for (std::size_t i = 0; i < qp.v.size(); ++i) {
      qp.v[i] = std::round(qp.v[i] / std::ldexp(step, gain));
      dp.v[i] = qp.v[i] * std::ldexp(step, gain);
    }
  };
  run(q.ll, dequantised.ll, 0);
  for (std::size_t l = 0; l < q.detail.size(); ++l) {
    run(q.detail[l][0], dequantised.detail[l][0], 1);
    run(q.detail[l][1], dequantised.detail[l][1], 1);
    run(q.detail[l][2], dequantised.detail[l][2], 2);
  }
  return q;
}

TEST(JdWaveletSynthesis, IrreversibleTilesMatchTheStandardWithinTolerance) {
  std::mt19937 rng(11);
  constexpr double kStep = 1.0 / 4096;
  constexpr int kK = 14;  // as an encoder would choose it for these steps
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Plane image = RandomImage(c.rect, rng, false, 0);
    const auto coefficients = kvtest::ForwardDwt(image, c.levels, false);
    kvtest::Decomposition dequantised;
    const auto indices = Quantise(coefficients, kStep, dequantised);
    const Plane expected = kvtest::InverseDwt(dequantised, false);
    for (bool sixteen : {false, true}) {
      for (jd_line_path path : {jd_line_path::plain, jd_line_path::sse2}) {
        SCOPED_TRACE(testing::Message() << (sixteen ? "16-bit" : "float") << (path == jd_line_path::sse2 ? " sse2" : " plain"));
        auto feed = kvtest::MakeStageFeed(indices, false, kv::j2k_kernels::kW9X7, kK, static_cast<float>(kStep),
                                          c.block_height, c.block_width);
        const Plane out = kvtest::RunStages(feed, sixteen, path);
        ASSERT_EQ(out.v.size(), expected.v.size());
        // Float: single-precision lifting. 16-bit: 13 fraction bits through every step.
        const double tolerance = sixteen ? 16.0 / 8192 : 1e-5;
        double worst = 0;
        for (std::size_t i = 0; i < out.v.size(); ++i) worst = std::max(worst, std::fabs(out.v[i] - expected.v[i]));
        EXPECT_LE(worst, tolerance);
      }
    }
  }
}

// Flat areas near both ends of the range grow through the low-pass gains of every
// level; on 16 bits the deeper stages must shift them down, not saturate.
TEST(JdWaveletSynthesis, IrreversibleFullRangeAreasStayInRangeOnSixteenBits) {
  constexpr double kStep = 1.0 / 4096;
  const jd_rect rects[] = {{2, 81, 36, 40}, {0, 0, 64, 64}, {7, 3, 41, 37}};
  for (const jd_rect& rect : rects) {
    for (int levels = 3; levels <= 6; ++levels) {
      SCOPED_TRACE(testing::Message() << rect.width << "x" << rect.height << ", " << levels << " levels");
      Plane image(rect);
      for (int y = 0; y < rect.height; ++y)
        for (int x = 0; x < rect.width; ++x)
          image.v[static_cast<std::size_t>(y * rect.width + x)] = (x < rect.width / 2) == (y < rect.height / 2) ? 0.49 : -0.5;
      kvtest::Decomposition dequantised;
      const auto indices = Quantise(kvtest::ForwardDwt(image, levels, false), kStep, dequantised);
      const Plane expected = kvtest::InverseDwt(dequantised, false);
      auto feed = kvtest::MakeStageFeed(indices, false, kv::j2k_kernels::kW9X7, 14, static_cast<float>(kStep), 8, 8);
      const Plane out = kvtest::RunStages(feed, true, jd_line_path::sse2);
      ASSERT_EQ(out.v.size(), expected.v.size());
      double worst = 0;
      for (std::size_t i = 0; i < out.v.size(); ++i) worst = std::max(worst, std::fabs(out.v[i] - expected.v[i]));
      EXPECT_LE(worst, 16.0 / 8192);
    }
  }
}

// How one lifting state of the 9/7 analysis answers each input sample of a long
// 1-D signal: `level - 1` whole levels on the low-pass samples, then the lifting
// steps of level `level` up to and including `step` (0 to 3), read at the middle
// sample of the parity that step updates. Step -1 reads the level's input, the
// low-pass samples of the level above.
std::vector<double> StateResponse(int length, int level, int step) {
  constexpr double kFactors[4] = {-1.586134342059924, -0.052980118572961, 0.882911075530934, 0.443506852043971};
  constexpr double kK = 1.230174104914001;
  std::vector<double> response(static_cast<std::size_t>(length));
  for (int j = 0; j < length; ++j) {
    std::vector<double> x(static_cast<std::size_t>(length), 0.0);
    x[static_cast<std::size_t>(j)] = 1.0;
    for (int l = 1; l <= level; ++l) {
      const int n = static_cast<int>(x.size());
      auto at = [&](int i) { return x[static_cast<std::size_t>(i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i))]; };
      const int last = l == level ? step : 3;
      for (int k = 0; k <= last; ++k) {
        for (int i = (k % 2 == 0) ? 1 : 0; i < n; i += 2) {
          x[static_cast<std::size_t>(i)] += kFactors[k] * (at(i - 1) + at(i + 1));
        }
      }
      if (l == level) {
        const int parity = step < 0 ? 0 : (step % 2 == 0 ? 1 : 0);
        response[static_cast<std::size_t>(j)] = x[static_cast<std::size_t>(n / 2 - (n / 2) % 2 + parity)];
        break;
      }
      std::vector<double> low;
      for (int i = 0; i < n; i += 2) low.push_back(x[static_cast<std::size_t>(i)] / kK);
      x.swap(low);
    }
  }
  return response;
}

// Sharp pictures, only the two ends of the range changing from one sample to the
// next (text, line art, screens), drive the lifting states of the 9/7 kernel
// towards their 2-D bounds, far past what flat areas or photographs reach; on 16
// bits they must come out as the standard's inverse does, not saturate. Each
// picture is the worst case of one state of one level: bright where the product
// of that state's vertical and horizontal responses is positive. The synthesis
// of that level holds the state in its horizontal steps (rows still unscaled
// down the column) or in its vertical steps (rows whole across).
TEST(JdWaveletSynthesis, IrreversibleWorstCasePicturesStayInRangeOnSixteenBits) {
  constexpr double kStep = 1.0 / 4096;
  constexpr int kSide = 128;
  struct Worst {
    const char* name;
    int level;
    int vertical_level, vertical_step;
    int horizontal_level, horizontal_step;
  };
  const Worst kPictures[] = {
      {"level 1 horizontal", 1, 1, 2, 1, 0}, {"level 1 vertical", 1, 1, 0, 1, -1},
      {"level 2 horizontal", 2, 2, 2, 2, 0}, {"level 2 vertical", 2, 2, 0, 2, -1},
      {"level 3 horizontal", 3, 3, 2, 3, 0}, {"level 3 vertical", 3, 3, 0, 3, -1},
  };
  for (const Worst& w : kPictures) {
    const auto down = StateResponse(kSide, w.vertical_level, w.vertical_step);
    const auto across = StateResponse(kSide, w.horizontal_level, w.horizontal_step);
    const jd_rect rect{0, 0, kSide, kSide};
    Plane image(rect);
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x)
        image.at(y, x) = down[static_cast<std::size_t>(y)] * across[static_cast<std::size_t>(x)] > 0 ? 0.49 : -0.5;
    // The state's own level alone and below four more (the stages above it shift
    // differently).
    for (int levels : {w.level, 5}) {
      SCOPED_TRACE(testing::Message() << w.name << ", " << levels << " levels");
      kvtest::Decomposition dequantised;
      const auto indices = Quantise(kvtest::ForwardDwt(image, levels, false), kStep, dequantised);
      const Plane expected = kvtest::InverseDwt(dequantised, false);
      for (jd_line_path path : {jd_line_path::plain, jd_line_path::sse2}) {
        auto feed =
            kvtest::MakeStageFeed(indices, false, kv::j2k_kernels::kW9X7, 14, static_cast<float>(kStep), 32, 32);
        const Plane out = kvtest::RunStages(feed, true, path);
        ASSERT_EQ(out.v.size(), expected.v.size());
        double worst = 0;
        for (std::size_t i = 0; i < out.v.size(); ++i) worst = std::max(worst, std::fabs(out.v[i] - expected.v[i]));
        EXPECT_LE(worst, 16.0 / 8192);
      }
    }
  }
}

TEST(JdWaveletSynthesis, PlainAndSse2StagesGiveIdenticalLines) {
  std::mt19937 rng(5);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Plane image = RandomImage(c.rect, rng, false, 0);
    kvtest::Decomposition unused;
    const auto indices = Quantise(kvtest::ForwardDwt(image, c.levels, false), 1.0 / 1024, unused);
    for (bool sixteen : {false, true}) {
      auto a = kvtest::MakeStageFeed(indices, false, kv::j2k_kernels::kW9X7, 16, 1.0f / 1024, c.block_height, c.block_width);
      auto b = kvtest::MakeStageFeed(indices, false, kv::j2k_kernels::kW9X7, 16, 1.0f / 1024, c.block_height, c.block_width);
      EXPECT_EQ(kvtest::RunStages(a, sixteen, jd_line_path::plain).v, kvtest::RunStages(b, sixteen, jd_line_path::sse2).v);
    }
  }
}

TEST(JdWaveletSynthesis, EveryCodeBlockIsDecodedOnce) {
  std::mt19937 rng(3);
  const jd_rect rect{1, 2, 40, 35};
  const auto bands = kvtest::ForwardDwt(RandomImage(rect, rng, true, 8), 2, true);
  auto feed = kvtest::MakeStageFeed(bands, true, kv::j2k_kernels::kW5X3, 20, 1.0f, 4, 8);
  kvtest::RunStages(feed, false, jd_line_path::sse2);
  auto cells = [](const jd_rect& r, int bh, int bw) {
    if (r.height <= 0 || r.width <= 0) return 0;
    const int rows = (r.y + r.height - 1) / bh - r.y / bh + 1;
    const int cols = (r.x + r.width - 1) / bw - r.x / bw + 1;
    return rows * cols;
  };
  std::size_t i = 0;
  EXPECT_EQ(feed.suppliers[i++]->blocks_decoded, cells(feed.geometry.ll.rect, 4, 8));
  for (const auto& res : feed.geometry.resolutions) {
    for (const auto& band : res.bands) {
      EXPECT_EQ(feed.suppliers[i++]->blocks_decoded, cells(band.rect, 4, 8));
    }
  }
}

TEST(JdWaveletSynthesis, InputsThatDoNotMatchTheResolutionAreRefused) {
  kv::jd_sample_arena arena;
  kv::jd_band_geometry band;
  band.rect = {0, 0, 4, 4};
  kv::jd_wavelet_synthesis::inputs in;
  in.low = std::make_unique<kv::jd_block_to_lines>(band, nullptr, arena, false, 1.0f);
  in.hl = std::make_unique<kv::jd_block_to_lines>(band, nullptr, arena, false, 1.0f);
  in.lh = std::make_unique<kv::jd_block_to_lines>(band, nullptr, arena, false, 1.0f);
  in.hh = std::make_unique<kv::jd_block_to_lines>(band, nullptr, arena, false, 1.0f);
  EXPECT_THROW(kv::jd_wavelet_synthesis({0, 0, 9, 8}, kv::j2k_kernels::kW5X3, true, false, {}, std::move(in), arena,
                                        jd_line_path::plain),
               kv::jd_decode_failure);
}

TEST(JdWaveletSynthesis, NormalisationKeepsTheImageAndShiftsOnlyWhenGainsAreLarge) {
  for (int level = 1; level <= 6; ++level) {
    SCOPED_TRACE(level);
    const auto s = kv::jd_wavelet_synthesis::scales_for(kv::j2k_kernels::kW9X7, false, level, 1.0f);
    // The inputs carry the synthesis gains (K = 1.2301741 low, 2/K high) over 2^shift.
    const double base = std::ldexp(1.0, -(s.output_shift + s.row_shift));
    EXPECT_NEAR(s.ll, base * 1.2301741 * 1.2301741, 1e-4 * base);
    EXPECT_NEAR(s.hh, base * 1.6257860 * 1.6257860, 1e-4 * base);
    EXPECT_NEAR(s.hl, s.lh, 1e-7);
    EXPECT_GE(s.output_shift, 0);
    EXPECT_GE(s.row_shift, 0);
    EXPECT_LE(s.output_shift + s.row_shift, 3);
  }
  const auto r = kv::jd_wavelet_synthesis::scales_for(kv::j2k_kernels::kW5X3, true, 3, 1.0f);
  EXPECT_EQ(r.output_shift, 0);
  EXPECT_EQ(r.ll, 1.0f);
  EXPECT_EQ(r.hh, 1.0f);
}

}  // namespace
