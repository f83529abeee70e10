#include "KvClient/converters/pwc/PwcBitModel.h"

#include <gtest/gtest.h>

namespace kv::pwc {
namespace {

TEST(PwcBitModel, SplitTableEntries) {
  struct Case {
    unsigned z, t;
    uint8_t want;
  };
  const Case cases[] = {
      {1, 2, 127}, {1, 3, 84}, {2, 3, 170}, {3, 4, 191}, {100, 200, 127},
      {0, 5, 255}, {5, 0, 255}, {0, 0, 255}, {1, 1, 255}, {2, 2, 255}, {200, 100, 255}, {1, 255, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.z << "," << c.t);
    EXPECT_EQ(kSplitTable.entry[c.z * 256 + c.t], c.want);
    BitModel m{static_cast<uint8_t>(c.z), static_cast<uint8_t>(c.t)};
    EXPECT_EQ(Split(m), c.want);
  }
}

TEST(PwcBitModel, RescaleWhenBothCountsPassThreshold) {
  // z = 9, t = 18 after the update: both above 7, so halved to 5 and 9.
  BitModel m{8, 17};
  UpdateModel(m, false, 7);
  EXPECT_EQ(m.z, 5);
  EXPECT_EQ(m.t, 9);
  BitModel n{9, 17};
  UpdateModel(n, true, 7);
  EXPECT_EQ(n.z, 5);
  EXPECT_EQ(n.t, 9);
  // Zeros not above the threshold: no halving.
  BitModel k{6, 15};
  UpdateModel(k, false, 7);
  EXPECT_EQ(k.z, 7);
  EXPECT_EQ(k.t, 16);
  // Ones not above the threshold: no halving.
  BitModel o{10, 16};
  UpdateModel(o, true, 7);
  EXPECT_EQ(o.z, 10);
  EXPECT_EQ(o.t, 17);
}

TEST(PwcBitModel, TotalOf255IsHalved) {
  BitModel m;
  for (int i = 0; i < 252; ++i) {
    UpdateModel(m, false, 7);
    ASSERT_EQ(m.t, 3 + i);
  }
  EXPECT_EQ(m.z, 253);
  EXPECT_EQ(m.t, 254);
  UpdateModel(m, false, 7);  // the 253rd update reaches 255
  EXPECT_EQ(m.t, 128);
  EXPECT_EQ(m.z, 127);
}

// Every state, bit and a spread of thresholds against the rule spelled out
// step by step (counts wrap as bytes, halving rounds up).
TEST(PwcBitModel, UpdateFollowsTheRuleForEveryState) {
  for (int threshold : {0, 1, 7, 60, 254, 255})
    for (int z = 0; z < 256; ++z)
      for (int t = 0; t < 256; ++t)
        for (bool bit : {false, true}) {
          int wantT = (t + 1) & 0xFF;
          int wantZ = bit ? z : (z + 1) & 0xFF;
          if ((wantZ > threshold && wantT - wantZ > threshold) || wantT == 255) {
            wantT = (wantT - 1) / 2 + 1;
            wantZ = (wantZ - 1) / 2 + 1;
          }
          BitModel m{static_cast<uint8_t>(z), static_cast<uint8_t>(t)};
          UpdateModel(m, bit, threshold);
          ASSERT_EQ(m.t, static_cast<uint8_t>(wantT)) << z << "/" << t << " bit " << bit << " threshold " << threshold;
          ASSERT_EQ(m.z, static_cast<uint8_t>(wantZ)) << z << "/" << t << " bit " << bit << " threshold " << threshold;
        }
}

TEST(PwcBitModel, BitLength) {
  const std::pair<unsigned, int> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {127, 7}, {128, 8}, {255, 8},
                                            {256, 9}, {65535, 16}};
  for (auto [v, n] : cases) EXPECT_EQ(BitLength(v), n) << v;
}

}  // namespace
}  // namespace kv::pwc
