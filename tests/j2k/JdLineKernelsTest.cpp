// The line kernels: plain and SSE2 forms give identical results on random and
// extreme data at every width from 1 to 33; the colour transforms on tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "KvClient/converters/j2k/jd_colour_transform.h"
#include "KvClient/converters/j2k/jd_line.h"
#include "KvClient/converters/j2k/jd_line_kernels.h"

namespace {

using kv::jd_line_path;

// Widths 1 to 33 cover every leftover count beyond a multiple of 4 or 8 samples.
constexpr int kMaxWidth = 33;
constexpr int kRounds = 20;

// Random samples, with the extremes mixed in so that saturation and wrapping
// are exercised on both forms.
template <typename T>
std::vector<T> RandomRun(std::mt19937& rng, int count) {
  std::vector<T> v(static_cast<std::size_t>(count));
  // Floats are uniform in [-4, 4).
  if constexpr (std::is_floating_point_v<T>) {
    std::uniform_real_distribution<float> d(-4.0f, 4.0f);
    for (auto& x : v) x = d(rng);
  } else {
    // Draws in int64 so that the full range of each integer type fits.
    std::uniform_int_distribution<std::int64_t> d(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    std::uniform_int_distribution<int> pick(0, 7);
    for (auto& x : v) {
      // Picks 0 and 1 give the type's minimum and maximum, 2 to 4 a random value divided by 64,
      // and 5 to 7 a full-range value, so each extreme appears in about one sample in eight.
      const int p = pick(rng);
      x = p == 0 ? std::numeric_limits<T>::min() : p == 1 ? std::numeric_limits<T>::max()
                                                          : static_cast<T>(p < 5 ? d(rng) / 64 : d(rng));
    }
  }
  return v;
}

template <typename T, typename Op>
void ExpectSameOnBothPaths(Op op, int inputs) {
  // The fixed seed makes a failure repeat. Both forms get copies of the same inputs, and every
  // buffer, inputs included, is compared over its first width samples.
  std::mt19937 rng(1234);
  for (int width = 1; width <= kMaxWidth; ++width) {
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::vector<T>> plain, sse2;
      for (int i = 0; i < inputs; ++i) plain.push_back(RandomRun<T>(rng, width));
      sse2 = plain;
      op(plain, width, jd_line_path::plain);
      op(sse2, width, jd_line_path::sse2);
      for (int i = 0; i < inputs; ++i) {
        SCOPED_TRACE(testing::Message() << "width " << width << " round " << round << " buffer " << i);
        // ASSERT returns from the helper at the first mismatch.
        ASSERT_EQ(0, std::memcmp(plain[static_cast<std::size_t>(i)].data(), sse2[static_cast<std::size_t>(i)].data(),
                                 sizeof(T) * static_cast<std::size_t>(width)));
      }
    }
  }
}

// Each factor is applied by both the 16-bit fixed-point and the float lifting kernels.
const float kW9X7Factors[] = {-1.5861343145370483f, -0.05298011749982834f, 0.8829110860824585f, 0.4435068666934967f,
                              -0.5f, 0.25f, 1.0f, -2.75f};

TEST(JdLineKernels, LiftingIsIdenticalOnBothPaths) {
  for (const auto& step : {kv::jd_lifting_step::reversible(1, 2), kv::jd_lifting_step::reversible(-1, 1),
                           kv::jd_lifting_step::reversible(3, 2)}) {
    SCOPED_TRACE(testing::Message() << "reversible n " << step.n << " shift " << step.shift);
    ExpectSameOnBothPaths<std::int32_t>(
        [&](auto& b, int w, jd_line_path p) { kv::jd_lift_rev32(step, b[0].data(), b[1].data(), b[2].data(), w, p); }, 3);
    ExpectSameOnBothPaths<std::int16_t>(
        [&](auto& b, int w, jd_line_path p) { kv::jd_lift_rev16(step, b[0].data(), b[1].data(), b[2].data(), w, p); }, 3);
  }
  for (float lambda : kW9X7Factors) {
    SCOPED_TRACE(testing::Message() << "lambda " << lambda);
    const auto step = kv::jd_lifting_step::irreversible(lambda);
    ExpectSameOnBothPaths<std::int16_t>(
        [&](auto& b, int w, jd_line_path p) { kv::jd_lift_irr16(step, b[0].data(), b[1].data(), b[2].data(), w, p); }, 3);
    ExpectSameOnBothPaths<float>(
        [&](auto& b, int w, jd_line_path p) { kv::jd_lift_float(step, b[0].data(), b[1].data(), b[2].data(), w, p); }, 3);
  }
}

TEST(JdLineKernels, InterleaveScaleAndColourAreIdenticalOnBothPaths) {
  for (int shift : {0, 1, 3}) {
    SCOPED_TRACE(shift);
    // Interleave runs before scale on the same buffers, so scale works on interleaved output.
    ExpectSameOnBothPaths<std::int16_t>(
        [&](auto& b, int w, jd_line_path p) {
          kv::jd_interleave16(b[0].data(), b[1].data(), b[2].data(), w, shift, p);
          kv::jd_scale16(b[1].data(), b[2].data(), w, shift, p);
        },
        3);
    ExpectSameOnBothPaths<float>(
        [&](auto& b, int w, jd_line_path p) {
          kv::jd_interleave_float(b[0].data(), b[1].data(), b[2].data(), w, shift, p);
          kv::jd_scale_float(b[1].data(), b[2].data(), w, shift, p);
        },
        3);
  }
  ExpectSameOnBothPaths<std::int32_t>(
      [](auto& b, int w, jd_line_path p) { kv::jd_interleave32(b[0].data(), b[1].data(), b[2].data(), w, p); }, 3);
  ExpectSameOnBothPaths<std::int32_t>(
      [](auto& b, int w, jd_line_path p) { kv::jd_rct32(b[0].data(), b[1].data(), b[2].data(), w, p); }, 3);
  ExpectSameOnBothPaths<std::int16_t>(
      [](auto& b, int w, jd_line_path p) { kv::jd_rct16(b[0].data(), b[1].data(), b[2].data(), w, p); }, 3);
  ExpectSameOnBothPaths<std::int16_t>(
      [](auto& b, int w, jd_line_path p) { kv::jd_ict16(b[0].data(), b[1].data(), b[2].data(), w, p); }, 3);
  ExpectSameOnBothPaths<float>(
      [](auto& b, int w, jd_line_path p) { kv::jd_ict_float(b[0].data(), b[1].data(), b[2].data(), w, p); }, 3);
}

TEST(JdLineKernels, IrreversibleStepSplitsIntoWholeAndFraction) {
  struct Case {
    float lambda;
    int n, f;
  };
  // n and f split lambda * 65536 into n * 65536 + f with f kept in int16: -1.5861 * 65536 =
  // -103949 = -2 * 65536 + 27123. A half cannot use f = 32768, so 0.5 becomes 1 * 65536 - 32768.
  const Case kCases[] = {
      {-1.5861343145370483f, -2, 27123}, {-0.05298011749982834f, 0, -3472}, {0.8829110860824585f, 1, -7674},
      {0.4435068666934967f, 0, 29066},   {-0.5f, 0, -32768},                {0.5f, 1, -32768},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.lambda);
    const auto s = kv::jd_lifting_step::irreversible(c.lambda);
    EXPECT_EQ(s.n, c.n);
    EXPECT_EQ(s.f, c.f);
    // The split form equals the rounded 16.16 product, also where 32 bits would overflow.
    const std::int16_t a = 32767, b = 32767;
    std::int16_t t = 0;
    kv::jd_lift_irr16(s, &t, &a, &b, 1, jd_line_path::plain);
    // With a = b = 32767, a + b = 65534, and 103949 * 65534 exceeds 2^31. Starting from t = 0, the
    // result must be the negated rounded product, clamped to int16: for -0.5, (-32768 * 65534 +
    // 0x8000) >> 16 = -32767, which gives 32767.
    const long long fixed = std::llround(static_cast<double>(c.lambda) * 65536.0);
    const long long expected = std::clamp<long long>(-((fixed * (a + b) + 0x8000) >> 16), INT16_MIN, INT16_MAX);
    EXPECT_EQ(t, expected);
  }
}

TEST(JdColourTransform, ReversibleTransformOnATable) {
  struct Case {
    std::int32_t y, cb, cr;
    std::int32_t r, g, b;
  };
  // G = Y - floor((Cb + Cr) / 4), R = Cr + G, B = Cb + G.
  const Case kCases[] = {
      {0, 0, 0, 0, 0, 0},        {100, 0, 0, 100, 100, 100}, {10, 4, 4, 12, 8, 12},
      {-5, -3, -2, -5, -3, -6},  {127, -128, 127, 255, 128, 0}, {0, 1, 2, 2, 0, 1},
      {-128, 255, -255, -383, -128, 127},
  };
  // Outputs replace the inputs in place, with Y becoming R, Cb becoming G and Cr becoming B. The
  // floor matters for negatives: (-5, -3, -2) gives G = -5 - floor(-5 / 4) = -3, R = -2 - 3 = -5
  // and B = -6.
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.y << "," << c.cb << "," << c.cr);
    std::int32_t y = c.y, cb = c.cb, cr = c.cr;
    kv::jd_rct32(&y, &cb, &cr, 1, jd_line_path::plain);
    EXPECT_EQ(y, c.r);
    EXPECT_EQ(cb, c.g);
    EXPECT_EQ(cr, c.b);
    // The 16-bit form must agree on the same table; every value, -383 included, fits int16.
    std::int16_t y16 = static_cast<std::int16_t>(c.y), cb16 = static_cast<std::int16_t>(c.cb),
                 cr16 = static_cast<std::int16_t>(c.cr);
    kv::jd_rct16(&y16, &cb16, &cr16, 1, jd_line_path::plain);
    EXPECT_EQ(y16, c.r);
    EXPECT_EQ(cb16, c.g);
    EXPECT_EQ(cr16, c.b);
  }
}

TEST(JdColourTransform, IrreversibleTransformOnATable) {
  struct Case {
    float y, cb, cr;
  };
  const Case kCases[] = {{0, 0, 0}, {0.25f, 0, 0}, {0, 0.25f, 0}, {0, 0, 0.25f}, {-0.5f, 0.1f, -0.2f}, {0.3f, -0.4f, 0.45f}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.y << "," << c.cb << "," << c.cr);
    // Reference values in double from the well-known YCbCr to RGB factors.
    const double r = c.y + 1.402 * c.cr, g = c.y - 0.344136 * c.cb - 0.714136 * c.cr, b = c.y + 1.772 * c.cb;
    float y = c.y, cb = c.cb, cr = c.cr;
    kv::jd_ict_float(&y, &cb, &cr, 1, jd_line_path::plain);
    EXPECT_NEAR(y, r, 1e-5);
    EXPECT_NEAR(cb, g, 1e-5);
    EXPECT_NEAR(cr, b, 1e-5);
    // 16-bit: 13 fraction bits in and out.
    auto fixed = [](float v) { return static_cast<std::int16_t>(std::lround(v * 8192)); };
    std::int16_t y16 = fixed(c.y), cb16 = fixed(c.cb), cr16 = fixed(c.cr);
    kv::jd_ict16(&y16, &cb16, &cr16, 1, jd_line_path::plain);
    // Allows two units of the 13-bit fraction for fixed-point rounding.
    EXPECT_NEAR(y16 / 8192.0, r, 2.0 / 8192);
    EXPECT_NEAR(cb16 / 8192.0, g, 2.0 / 8192);
    EXPECT_NEAR(cr16 / 8192.0, b, 2.0 / 8192);
  }
}

TEST(JdColourTransform, LinesOfOneKindAreConvertedInPlace) {
  alignas(16) char storage[3][256];
  kv::jd_line c0, c1, c2;
  // Arguments follow LinesBecomeBytes (storage, width, sixteen, reversible), giving three 32-bit
  // reversible lines of five samples.
  c0.create(storage[0], 5, false, true);
  c1.create(storage[1], 5, false, true);
  c2.create(storage[2], 5, false, true);
  for (int x = 0; x < 5; ++x) {
    c0.buf32()[x] = 10 * x;
    c1.buf32()[x] = x;
    c2.buf32()[x] = -x;
  }
  kv::jd_inverse_colour_transform(c0, c1, c2);
  for (int x = 0; x < 5; ++x) {
    EXPECT_EQ(c1.buf32()[x], 10 * x);  // Cb + Cr = 0
    EXPECT_EQ(c0.buf32()[x], 9 * x);
    EXPECT_EQ(c2.buf32()[x], 11 * x);
  }
  kv::jd_line mixed;
  // A 16-bit line among 32-bit ones must be rejected with an exception.
  mixed.create(storage[2], 5, true, true);
  EXPECT_ANY_THROW(kv::jd_inverse_colour_transform(c0, c1, mixed));
}

TEST(JdColourTransform, LinesBecomeBytes) {
  struct Case {
    const char* name;
    bool sixteen, reversible;
    int precision;
    double sample;
    int byte;
  };
  // Reversible samples gain 128 after being brought to 8 bits: 12-bit 24 >> 4 is 1.5, which rounds
  // to 2 and gives 130, and 4-bit -3 << 4 is -48, which gives 80. The irreversible cases fit (v +
  // 0.5) * 256 clamped, reading fixed samples as v / 8192: -2048 is -0.25, giving 64, and 4095,
  // just under a half, gives 255. NaN gives 128.
  const Case kCases[] = {
      {"rev8 zero", false, true, 8, 0, 128},        {"rev8 low", false, true, 8, -128, 0},
      {"rev8 high", false, true, 8, 127, 255},      {"rev8 clamp", false, true, 8, 300, 255},
      {"rev12 rounds", false, true, 12, 24, 130},   {"rev4 scales up", true, true, 4, -3, 80},
      {"fixed half", true, false, 0, 4095, 255},    {"fixed zero", true, false, 0, 0, 128},
      {"fixed quarter", true, false, 0, -2048, 64}, {"float", false, false, 0, 0.25, 192},
      {"float clamp", false, false, 0, -3.0, 0},    {"float nan", false, false, 0, NAN, 128},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    alignas(16) char storage[256];
    kv::jd_line line;
    line.create(storage, 1, c.sixteen, c.reversible);
    if (line.is_float()) {
      line.buf_float()[0] = static_cast<float>(c.sample);
    } else if (c.sixteen) {
      line.buf16()[0] = static_cast<std::int16_t>(c.sample);
    } else {
      line.buf32()[0] = static_cast<std::int32_t>(c.sample);
    }
    // Preset to 7, a value no case expects, so a conversion that writes nothing fails.
    std::uint8_t out = 7;
    kv::jd_line_to_bytes(line, c.precision, &out, 1);
    EXPECT_EQ(out, c.byte);
  }
}

}  // namespace
