#include "KvClient/converters/pwc/PwcIntegerCoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KvClient/converters/pwc/PwcRangeCoder.h"

namespace kv::pwc {
namespace {

// Chain k as "size x count" groups, e.g. "1x8 2x4 4x4".
std::string Layout(const IntegerCoder& ic, int k) {
  std::string s;
  int size = 0, count = 0, next = 0;
  auto flush = [&] {
    if (count) s += (s.empty() ? "" : " ") + std::to_string(size) + "x" + std::to_string(count);
  };
  for (int bi : ic.Chain(k)) {
    const IntegerCoder::Bucket& b = ic.BucketAt(bi);
    EXPECT_EQ(b.start, next) << "chain " << k << " is not contiguous";
    next = b.start + b.size;
    if (b.size != size) {
      flush();
      size = b.size;
      count = 0;
    }
    ++count;
  }
  flush();
  return s;
}

TEST(PwcIntegerCoder, ChainLayouts) {
  struct Case {
    int max;
    int chains;
    std::vector<std::string> layout;
  };
  const Case cases[] = {
      {255, 8,
       {"1x8 2x4 4x4 8x4 16x4 32x4", "2x8 4x4 8x4 16x4 32x4", "4x8 8x4 16x4 32x4", "8x8 16x4 32x4",
        "16x8 32x4", "32x8", "64x4", "128x2", "256x1"}},
      {15, 4, {"1x8 2x4", "2x8", "4x4", "8x2", "16x1"}},
      {1, 1, {"1x2", "2x1"}},
      {9, 4, {"1x8 2x1", "2x5", "4x3", "8x2", "16x1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    IntegerCoder ic(c.max);
    EXPECT_EQ(ic.levels(), c.max);
    ASSERT_EQ(ic.chainCount(), c.chains);
    for (int k = 0; k <= c.chains; ++k) EXPECT_EQ(Layout(ic, k), c.layout[k]) << "chain " << k;
  }
}

TEST(PwcIntegerCoder, RankToValue) {
  struct Case {
    int max, p;
    std::vector<int> values;  // for r = 0, 1, 2, ...
  };
  const Case cases[] = {
      // P >= M - P: r = 1, 2, 3, 4 give P + 1, P - 1, P + 2, P - 2; past 2g, M - r.
      {10, 8, {8, 9, 7, 10, 6, 5, 4, 3, 2, 1, 0}},
      // P < M - P: r = 1, 2, 3, 4 give P - 1, P + 1, P - 2, P + 2; past 2P, r itself.
      {10, 2, {2, 1, 3, 0, 4, 5, 6, 7, 8, 9, 10}},
      {10, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {10, 10, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {255, 128, {128, 129, 127, 130, 126}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max << "/" << c.p);
    IntegerCoder ic(c.max);
    for (size_t r = 0; r < c.values.size(); ++r) {
      EXPECT_EQ(ic.ValueFromRank(static_cast<int>(r), c.p), c.values[r]) << "r=" << r;
      EXPECT_EQ(ic.RankFromValue(c.values[r], c.p), static_cast<int>(r));
    }
  }
}

TEST(PwcIntegerCoder, RankMappingIsOneToOne) {
  for (int max : {1, 2, 3, 15, 100, 255}) {
    IntegerCoder ic(max);
    for (int p = 0; p <= max; ++p) {
      std::vector<bool> hit(max + 1);
      for (int r = 0; r <= max; ++r) {
        const int v = ic.ValueFromRank(r, p);
        ASSERT_GE(v, 0);
        ASSERT_LE(v, max);
        ASSERT_FALSE(hit[v]) << max << " " << p << " " << r;
        hit[v] = true;
        ASSERT_EQ(ic.RankFromValue(v, p), r);
      }
    }
  }
}

TEST(PwcIntegerCoder, ResetClosesEverythingAboveTheLastLevel) {
  IntegerCoder ic(9);  // L = 9; chain 0: 0..7 singles, then 8..9 in the pair bucket
  const std::vector<int>& chain0 = ic.Chain(0);
  ASSERT_EQ(chain0.size(), 9u);
  for (int i = 0; i < 8; ++i) {
    const BitModel& esc = ic.Model(ic.BucketAt(chain0[i]).models);
    EXPECT_EQ(esc.z, 1);
    EXPECT_EQ(esc.t, 2);
  }
  const IntegerCoder::Bucket& last = ic.BucketAt(chain0[8]);
  EXPECT_EQ(last.start, 8);
  EXPECT_EQ(ic.Model(last.models).t, 1);    // escape shut
  EXPECT_EQ(ic.Model(last.models + 1).t, 8);  // 9 = 8 | 1: its branch is open
  // Chain 2 holds 9 in its third bucket (8..11): node f=2 has its 1 branch (10, 11) above 9.
  const IntegerCoder::Bucket& b = ic.BucketAt(ic.Chain(2)[2]);
  EXPECT_EQ(b.start, 8);
  EXPECT_EQ(ic.Model(b.models).t, 1);
  EXPECT_EQ(ic.Model(b.models + 1).t, 1);   // root, f = 2: shut
  EXPECT_EQ(ic.Model(b.models + 2).t, 8);   // its 0 subtree, f = 1: 8 or 9, open
}

TEST(PwcIntegerCoder, PredictedValueCostsFirstBucketOnly) {
  // A value equal to the prediction: one escape bit and the tree bits of the first bucket.
  for (int k : {0, 3, 8}) {
    IntegerCoder ic(255);
    std::vector<uint8_t> out;
    RangeEncoder enc(out, 7);
    ic.Code(enc, 77, k, 77);
    EXPECT_EQ(enc.bits(), 1 + k) << k;
  }
}

TEST(PwcIntegerCoder, EveryValueRoundTrips) {
  for (int max : {1, 9, 15, 255}) {
    for (int k = 0; k <= 9; ++k) {
      SCOPED_TRACE(testing::Message() << max << " chain " << k);
      IntegerCoder ie(max);
      std::vector<uint8_t> out;
      RangeEncoder enc(out, 7);
      std::vector<std::pair<int, int>> coded;  // value, prediction
      for (int v = 0; v <= max; ++v)
        for (int p : {0, max / 2, max}) {
          ie.Code(enc, p, k, v);
          coded.push_back({v, p});
        }
      enc.Flush();
      IntegerCoder id(max);
      SpanByteSource src(out);
      RangeDecoder dec(src, 7);
      for (auto [v, p] : coded) ASSERT_EQ(id.Code(dec, p, k, 0), v);
      EXPECT_EQ(src.consumed(), out.size());
    }
  }
}

TEST(PwcIntegerCoder, NothingAboveTheMaximumFromAnyBytes) {
  uint32_t seed = 99;
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<uint8_t> bytes(64);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    IntegerCoder ic(9);
    SpanByteSource src(bytes);
    RangeDecoder dec(src, 7);
    try {
      for (int i = 0; i < 40; ++i) {
        const int v = ic.Code(dec, i % 10, i % 5, 0);
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 9);
      }
    } catch (const PwcCodecError&) {
      // ran out of bytes
    }
  }
}

}  // namespace
}  // namespace kv::pwc
