// The freshness rules of answers from the URL cache, on an injected random source and
// clock.
#include "local/CacheFreshness.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t kHourMs = 3600000;
const FreshnessLimits kFirst{180 * kHourMs, 0.1};
const FreshnessLimits kSecond{360 * kHourMs, 0.2};

}  // namespace

TEST(CacheFreshness, SingleTestTable) {
  struct Case {
    const char* name;
    int64_t age;
    int64_t stability;
    FreshnessLimits limits;
    double r;
    bool fresh;
  };
  const Case cases[] = {
      {"stable just under an hour", 1000, kHourMs - 1, kFirst, 1.0, false},
      {"stable exactly an hour", 0, kHourMs, kFirst, 0.5, true},
      {"young and long stable", kHourMs, 1000 * kHourMs, kFirst, 0.5, true},
      // max(1/180, (1/1000)/0.1 = 0.01) = 0.01
      {"random just above the bound", kHourMs, 1000 * kHourMs, kFirst, 0.0101, true},
      {"random at the bound", kHourMs, 1000 * kHourMs, kFirst, 0.01, false},
      {"age at the maximum", 180 * kHourMs, 100000 * kHourMs, kFirst, 1.0, false},
      {"age past the maximum", 180 * kHourMs + 1, 100000 * kHourMs, kFirst, 1.0, false},
      // ratio 0.1 exactly: the random bound is 1, never exceeded
      {"ratio at the maximum", 10 * kHourMs, 100 * kHourMs, kFirst, 1.0, false},
      {"ratio past the maximum", 10 * kHourMs + 1, 100 * kHourMs, kFirst, 1.0, false},
      {"ratio under the maximum", 5 * kHourMs, 100 * kHourMs, kFirst, 0.6, true},
      {"ratio under the maximum, small random", 5 * kHourMs, 100 * kHourMs, kFirst, 0.4, false},
      {"second limits admit what the first refuse", 15 * kHourMs, 100 * kHourMs, kSecond, 0.9, true},
      {"no limits configured", 0, 100 * kHourMs, FreshnessLimits{0, 0}, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CacheFreshness::IsFresh(c.age, c.stability, c.limits, c.r), c.fresh);
  }
}

TEST(CacheFreshness, BothTestsAndTheSmallBodyShortcut) {
  struct Case {
    const char* name;
    int64_t age;
    uint32_t size;
    int kind;
    bool passes;
  };
  // Stability 100 h: the first test allows ages below 10 h, the second below 20 h.
  const Case cases[] = {
      {"young media", 2 * kHourMs, 50000, 2, true},
      {"first test refuses a large body", 15 * kHourMs, 50000, 2, false},
      {"small media skips the first test", 15 * kHourMs, 4096, 2, true},
      {"just over the small size", 15 * kHourMs, 4097, 2, false},
      {"small code does not skip it", 15 * kHourMs, 100, 1, false},
      {"second test refuses even a small body", 21 * kHourMs, 100, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // r = 0.9: first passes while max(a/180h, (a/100h)/0.1) < 0.9, i.e. a < 9 h;
    // second while (a/100h)/0.2 < 0.9, i.e. a < 18 h.
    EXPECT_EQ(CacheFreshness::Passes(c.age, 100 * kHourMs, c.size, c.kind, kFirst, kSecond, 0.9), c.passes);
  }
}

TEST(CacheFreshness, RandomIsSharedForAMinute) {
  int64_t now = 1000;
  int draws = 0;
  const double values[] = {0.25, 0.75, 0.5};
  FreshnessRandom random([&] { return values[draws++ % 3]; }, [&] { return now; });
  EXPECT_EQ(random.Get(), 0.25);
  now += FreshnessRandom::kRedrawMs - 1;
  EXPECT_EQ(random.Get(), 0.25);
  EXPECT_EQ(draws, 1);
  now += 1;
  EXPECT_EQ(random.Get(), 0.75);
  EXPECT_EQ(draws, 2);
  // A source out of range is held to [0, 1].
  FreshnessRandom wild([] { return 7.0; }, [&] { return now; });
  EXPECT_EQ(wild.Get(), 1.0);
}
