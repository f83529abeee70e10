// The budget of one conversion, and the converters that spend it: the samples of
// the largest picture whatever the input's size, tiles and code-block work by the
// input's bytes; a few bytes that declare a huge image in many tiles are refused
// before anything is decoded.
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

// Samples do not grow with the input (a flat picture of a few hundred bytes costs
// what its samples cost); tiles and code-block work do. Each kind is spent once.
TEST(ConversionBudget, AllowancesAndTheirSpending) {
  using B = ConversionBudget;
  struct Kind {
    const char* name;
    bool (B::*spend)(std::uint64_t);
    std::uint64_t (B::*remaining)() const;
  };
  const Kind kKinds[] = {
      {"samples", &B::Spend, &B::Remaining},
      {"tiles", &B::SpendTiles, &B::RemainingTiles},
      {"work", &B::SpendWork, &B::RemainingWork},
  };
  struct Case {
    const char* name;
    std::uint64_t input_bytes;
    std::uint64_t samples, tiles, work;
  };
  const std::uint64_t mb = std::uint64_t{1} << 20;
  const Case kCases[] = {
      {"no input", 0, B::kMaxSamples, B::kFreeTiles, B::kFreeWork},
      {"279 bytes (a one-colour 1920x1080 picture)", 279, B::kMaxSamples, B::kFreeTiles + 279,
       B::kFreeWork + 279 * B::kWorkPerInputByte},
      {"a megabyte", mb, B::kMaxSamples, B::kFreeTiles + mb, B::kFreeWork + mb * 8 * 4096},
      {"beyond 64 bits saturates", UINT64_MAX, B::kMaxSamples, UINT64_MAX, UINT64_MAX},
  };
  for (const Case& c : kCases) {
    for (const Kind& k : kKinds) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << k.name);
      const std::uint64_t allowance = k.spend == &B::Spend ? c.samples : k.spend == &B::SpendTiles ? c.tiles : c.work;
      B b(c.input_bytes);
      EXPECT_EQ((b.*k.remaining)(), allowance);
      if (allowance < UINT64_MAX) {
        EXPECT_FALSE((b.*k.spend)(allowance + 1));
        EXPECT_EQ((b.*k.remaining)(), allowance) << "a refused spend takes nothing";
      }
      EXPECT_TRUE((b.*k.spend)(allowance - 10));
      EXPECT_FALSE((b.*k.spend)(11));
      EXPECT_TRUE((b.*k.spend)(10));
      EXPECT_EQ((b.*k.remaining)(), 0u);
    }
  }
}

// The fuzz targets' divisor shrinks every allowance of every budget made after it,
// and 1 (or 0) restores the product's.
TEST(ConversionBudget, DivisorShrinksTheAllowancesOfLaterBudgets) {
  const ConversionBudget product(88);
  ConversionBudget::SetAllowanceDivisor(32);
  const ConversionBudget divided(88);
  ConversionBudget::SetAllowanceDivisor(0);
  const ConversionBudget restored(88);
  EXPECT_EQ(divided.Remaining(), product.Remaining() / 32);
  EXPECT_EQ(divided.RemainingTiles(), product.RemainingTiles() / 32);
  EXPECT_EQ(divided.RemainingWork(), product.RemainingWork() / 32);
  EXPECT_EQ(restored.Remaining(), product.Remaining());
  EXPECT_EQ(restored.RemainingTiles(), product.RemainingTiles());
  EXPECT_EQ(restored.RemainingWork(), product.RemainingWork());
}

// The engine's converter on an 88-byte code-stream declaring an 8192x8192 colour
// image in 40x40 tiles: refused before any tile is decoded (unbounded, setting up
// its 126,000 tile-components and decoding its 200 million samples took 9 s and
// 490 MB). With the room the engine's reservation gives such a body no JPEG of
// that many pixels could fit, which refuses it first; with room enough, its tiles,
// which its bytes cannot buy, do.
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
    ConvStream s = convtest::StreamOver(in, out);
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
  // What is left of it pays for three runs' samples and some more (the rest spent
  // as by a movie's other bitmaps).
  const std::uint64_t picture = 1024 * 1024;
  ASSERT_TRUE(shared.Spend(shared.Remaining() - 3 * picture - picture / 2));
  std::uint64_t samples = 0;
  std::uint64_t work = 0;
  int runs = 0;
  for (;; ++runs) {
    ASSERT_LT(runs, 1000) << "the shared budget is never spent";
    Bytes out(1 << 20);
    ConvStream s = convtest::StreamOver(in, out);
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
  EXPECT_LE(runs, 3);
}

}  // namespace
