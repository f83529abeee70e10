// The sample budget of one conversion, and the converters that spend it: a few
// bytes that declare a huge image are refused before anything is decoded.
#include "KvClient/converters/ConversionBudget.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cstdint>
#include <string>

#include "ConvTestUtil.h"
#include "KvClient/converters/ConverterApi.h"
#include "KvClient/converters/ConverterJ2k2Jpeg.h"
#include "tests/support/TestSupport.h"

using namespace convtest;

namespace {

TEST(ConversionBudget, AllowanceGrowsWithTheInputAndIsSpentOnce) {
  struct Case {
    const char* name;
    std::uint64_t input_bytes;
    std::uint64_t allowance;
  };
  const Case kCases[] = {
      {"no input", 0, ConversionBudget::kFreeSamples},
      {"88 bytes", 88, ConversionBudget::kFreeSamples + 88 * ConversionBudget::kSamplesPerInputByte},
      {"a megabyte", 1u << 20, ConversionBudget::kFreeSamples + (std::uint64_t{1} << 20) * 4096},
      {"beyond 64 bits saturates", UINT64_MAX / 2, UINT64_MAX},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ConversionBudget b(c.input_bytes);
    EXPECT_EQ(b.Remaining(), c.allowance);
    if (c.allowance < UINT64_MAX) {
      EXPECT_FALSE(b.Spend(c.allowance + 1));
      EXPECT_EQ(b.Remaining(), c.allowance) << "a refused spend takes nothing";
    }
    EXPECT_TRUE(b.Spend(c.allowance - 10));
    EXPECT_FALSE(b.Spend(11));
    EXPECT_TRUE(b.Spend(10));
    EXPECT_EQ(b.Remaining(), 0u);
  }
}

// The engine's converter on an 88-byte code-stream declaring an 8192x8192 colour
// image in 40x40 tiles: refused before any tile is decoded (unbounded, the
// decode of its 200 million samples took seconds). With the room the engine gives
// such a body no JPEG of that many pixels could fit, which refuses it first; with
// room enough, the sample budget of its input does.
// The fuzz targets' divisor shrinks both allowances of every budget made after it,
// and 1 (or 0) restores the product's.
TEST(ConversionBudget, DivisorShrinksTheAllowancesOfLaterBudgets) {
  const ConversionBudget product(88);
  ConversionBudget::SetAllowanceDivisor(32);
  const ConversionBudget divided(88);
  ConversionBudget::SetAllowanceDivisor(0);
  const ConversionBudget restored(88);
  EXPECT_EQ(divided.Remaining(), product.Remaining() / 32);
  EXPECT_EQ(divided.RemainingWork(), product.RemainingWork() / 32);
  EXPECT_EQ(restored.Remaining(), product.Remaining());
  EXPECT_EQ(restored.RemainingWork(), product.RemainingWork());
}

TEST(ConversionBudget, SmallCodestreamDeclaringAHugeImageIsRefusedAtOnce) {
  Bytes in = ReadFile(std::string(KV_SOURCE_DIR) + "/tests/data/j2k/malformed/declared-large-88b.j2k");
  ASSERT_EQ(in.size(), 88u);
  struct Case {
    const char* name;
    std::size_t room;
    int code;
  };
  const Case kCases[] = {
      {"the engine's room", 102400 + 5 * 88, kConvOutputTooSmall},
      {"room for the pixels", std::size_t{8192} * 8192 / ConverterJ2k2Jpeg::kMaxPixelsPerOutputByte + 1, kConvJpegStage},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes out(c.room);
    ConvStream s;
    s.next_in = in.data();
    s.avail_in = static_cast<std::uint32_t>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<std::uint32_t>(out.size());
    const ConvStream given = s;
    ConverterJ2k2Jpeg* converter = initConverterJ2k2Jpeg(nullptr, nullptr);
    ASSERT_NE(converter, nullptr);
    EXPECT_EQ(convertJ2k2Jpeg(converter, &s), c.code);
    freeConverterJ2k2Jpeg(converter);
    EXPECT_EQ(0, std::memcmp(&s, &given, sizeof s));
  }
}

// Conversions handed one budget (a movie's bitmaps) pay their samples and coding
// work from it: each run of the same code-stream takes the same from what is left,
// and once too little is left for it the next run fails instead of buying a fresh
// allowance.
TEST(ConversionBudget, ConversionsSharingABudgetRunOutOfItTogether) {
  Bytes in = ReadFile(std::string(KV_SOURCE_DIR) + "/tests/data/j2k/malformed/passes-1024-1019b.j2k");
  ASSERT_FALSE(in.empty());
  ConversionBudget shared(in.size());
  std::uint64_t samples = 0;
  std::uint64_t work = 0;
  int runs = 0;
  for (;; ++runs) {
    ASSERT_LT(runs, 1000) << "the shared budget is never spent";
    Bytes out(1 << 20);
    ConvStream s;
    s.next_in = in.data();
    s.avail_in = static_cast<std::uint32_t>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<std::uint32_t>(out.size());
    ConverterJ2k2Jpeg* converter = initConverterJ2k2Jpeg(nullptr, nullptr);
    ASSERT_NE(converter, nullptr);
    converter->SetBudget(&shared);
    const std::uint64_t samples_before = shared.Remaining();
    const std::uint64_t work_before = shared.RemainingWork();
    const int code = convertJ2k2Jpeg(converter, &s);
    freeConverterJ2k2Jpeg(converter);
    if (code != kConvOk) {
      EXPECT_EQ(code, kConvJpegStage);
      EXPECT_TRUE(samples_before < samples || work_before < work)
          << "a run failed with what it needs still in the budget: " << samples_before << " samples, "
          << work_before << " work";
      break;
    }
    const std::uint64_t spent_samples = samples_before - shared.Remaining();
    const std::uint64_t spent_work = work_before - shared.RemainingWork();
    if (runs > 0) {
      EXPECT_EQ(spent_samples, samples) << "every run costs the same";
      EXPECT_EQ(spent_work, work) << "every run costs the same";
    }
    samples = spent_samples;
    work = spent_work;
    ASSERT_GT(samples, 0u);
    ASSERT_GT(work, 0u);
  }
  // A run alone fits one input's allowance; the runs together do not.
  EXPECT_GE(runs, 1);
}

}  // namespace
