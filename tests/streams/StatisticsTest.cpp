/*
 * These tests check the speed statistics built from finished-transaction samples. Statistics takes
 * samples through ImportSample, which may refuse one. Compute turns a window's samples into raw,
 * smoothed and shown speeds, and Fold then closes that window. IsDisplayDue decides from the clock
 * and the count of running transactions when a new display may go out. The last test drives the
 * same path through ModuleManager on an installed manual clock and reads the result from a
 * UiReceiver.
 */
#include "Manager/Statistics.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../KvClient/UiReceiver.h"
#include "Manager/ModuleManager.h"
#include "http/HttpHeader.h"
#include "platform/Clock.h"
#include "tests/support/TestSupport.h"
#include "transaction/SliceZero.h"
#include "transaction/Transaction.h"

namespace {

// Builds a sample with a fixed URL. The type defaults to kFetched, so only the advertisement case
// has to name a type.
TimeData Sample(uint64_t start, uint64_t response, uint64_t end, uint32_t orig, uint32_t compressed,
                int type = TimeData::kFetched) {
  TimeData s;
  s.url = "http://h/x";
  s.start = start;
  s.response = response;
  s.end = end;
  s.size_orig = orig;
  s.size_compressed = compressed;
  s.type = type;
  return s;
}

}  // namespace

// Raw, smoothed and displayed speeds, computed by hand (TimeSmooth 15000 ms,
// coefficients 0.75, previous speeds 57344 and 107520).
TEST(Statistics, SpeedsOfAWindow) {
  // The figures fit this pattern. Each sample adds 3072 bytes to its size, and bits are bytes * 8
  // * 1000 / window_ms. Smoothing weighs the previous speed by 15000 and the new one by window_ms,
  // and raises a raw speed below 28800 to 28800 first. The shown speed is the smoothed one divided
  // by 0.75 and truncated, e.g. 57296 / 0.75 = 76394.67 gives 76394.
  struct Case {
    const char* name;
    uint64_t window_start;
    std::vector<TimeData> samples;
    int64_t window_ms;
    int64_t raw_modem, raw_dsl;
    int64_t smoothed_modem, smoothed_dsl;
    int64_t shown_modem, shown_dsl;
  };
  // In the third case the window runs from 400 to 5000, not from the constructor's 5000. Modem
  // smoothing there is (15000*57344 + 4600*37398) / 19600 = 52662.
  const Case cases[] = {
      // (4000+3072)*8 = 56576; (10000+3072)*8 = 104576; (15000*57344+1000*56576)/16000 = 57296 ...
      {"one sample of a second", 1000, {Sample(1000, 1200, 2000, 10000, 4000)}, 1000, 56576, 104576, 57296, 107336,
       76394, 143114},
      // 12500 bytes in 10 s is 10000 bps, smoothed as 28800: (15000*107520+10000*28800)/25000 = 76032.
      {"slow window takes the 28800 floor", 1000, {Sample(1000, 1100, 11000, 9428, 9428)}, 10000, 10000, 10000, 45926,
       76032, 61234, 101376},
      // The window opens 100 ms before the earliest response: 5000 - 400 = 4600 ms.
      // An advertisement adds 15360 bytes: (0+2*3072+15360)*8*1000/4600 = 37398.
      {"removed advertisement and the window's lead", 5000,
       {Sample(500, 500, 600, 0, 0, TimeData::kRemoved), Sample(600, 700, 5000, 0, 0)}, 4600, 37398, 37398, 52662,
       91062, 70216, 121416},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Statistics st(c.window_start);
    for (const auto& s : c.samples) EXPECT_TRUE(st.ImportSample(s));
    // Both coefficients are 0.75 and TimeSmooth is 15000 ms, the values the hand-computed figures
    // assume.
    const Statistics::Display d = st.Compute(0.75, 0.75, 15000);
    EXPECT_EQ(d.window_ms, c.window_ms);
    EXPECT_EQ(d.raw[Statistics::kModem], c.raw_modem);
    EXPECT_EQ(d.raw[Statistics::kDsl], c.raw_dsl);
    EXPECT_EQ(d.smoothed[Statistics::kModem], c.smoothed_modem);
    EXPECT_EQ(d.smoothed[Statistics::kDsl], c.smoothed_dsl);
    EXPECT_EQ(d.shown[Statistics::kModem], c.shown_modem);
    EXPECT_EQ(d.shown[Statistics::kDsl], c.shown_dsl);
  }
}

// Each case starts from an empty Statistics(0), loads the earlier samples (all of which must be
// kept), then checks whether the new sample is accepted. These cases accept a first byte after
// 2000 ms and refuse one after 2500 ms. They accept a duration of 40000 ms and refuse 41000 ms
// when the window is empty.
TEST(Statistics, DiscardRules) {
  struct Case {
    const char* name;
    std::vector<TimeData> before;
    TimeData sample;
    bool kept;
  } const cases[] = {
      {"first byte after 2.5 s", {}, Sample(0, 2500, 3000, 1000, 1000), false},
      {"first byte after exactly 2 s", {}, Sample(0, 2000, 3000, 1000, 1000), true},
      {"41 s with nothing in the window", {}, Sample(0, 10, 41000, 100000, 100000), false},
      {"40 s is not long", {}, Sample(0, 10, 40000, 0, 0), true},
      // 8000 * 100000 / 50000 = 16000 bps: not slow.
      {"long but the window's bytes are fast", {Sample(0, 10, 20, 100000, 100)}, Sample(0, 10, 50000, 5, 5), true},
      // 8000 * 80000 / 50000 = 12800 bps: slow.
      {"long and slow", {Sample(0, 10, 20, 80000, 100)}, Sample(0, 10, 50000, 5, 5), false},
      {"end before start is moved to start + 1", {}, Sample(100, 100, 50, 1, 1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Statistics st(0);
    for (const auto& s : c.before) ASSERT_TRUE(st.ImportSample(s));
    EXPECT_EQ(st.ImportSample(c.sample), c.kept);
    // The sample count grows only when the sample is kept, so a refused sample leaves no trace.
    EXPECT_EQ(st.samples(), static_cast<int>(c.before.size()) + (c.kept ? 1 : 0));
  }
}

// The first display is due as soon as any sample exists, whatever the transaction count. After
// Fold at 1000 ms, no transactions running makes 3001 the first due time, 2000 ms later plus one.
// With transactions running it takes 40000 ms: 41000 is not due, 41001 is.
TEST(Statistics, DisplayDue) {
  Statistics st(0);
  EXPECT_FALSE(st.IsDisplayDue(100000, 0)) << "nothing to show without samples";
  ASSERT_TRUE(st.ImportSample(Sample(0, 10, 20, 1, 1)));
  EXPECT_TRUE(st.IsDisplayDue(30, 7)) << "the first display comes at once";
  // Fold closes the window at 1000. Until a sample arrives in the new window, nothing is due, even
  // at 50000.
  st.Fold(st.Compute(0.75, 0.75, 15000), 1000);
  EXPECT_FALSE(st.IsDisplayDue(50000, 0)) << "a new window without samples";
  ASSERT_TRUE(st.ImportSample(Sample(1000, 1010, 1020, 1, 1)));
  struct Case {
    uint64_t now;
    int transactions;
    bool due;
  } const cases[] = {
      {3000, 0, false}, {3001, 0, true}, {3001, 2, false}, {41000, 2, false}, {41001, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.now << " " << c.transactions);
    EXPECT_EQ(st.IsDisplayDue(c.now, c.transactions), c.due);
  }
}

// The manager's display on the injected clock reaches the user interface's window.
TEST(Statistics, ManagerShowsTheSpeedToTheUserInterface) {
  // Gives the test its own KV_ROOT, so that ModuleManager and UiReceiver meet in the same place.
  kvtest::KvRootScope root;
  kv::ManualClock clock(100000);
  // Replaces the process-wide clock. The previous clock is restored after the inner block, once
  // the manager and receiver have been destroyed.
  kv::Clock* old = kv::InstallClock(&clock);
  {
    UiReceiver ui;
    ASSERT_TRUE(ui.bound());
    ModuleManager m;
    m.ShowSpeed(0);
    EXPECT_EQ(ui.Next(std::chrono::milliseconds(100)), std::nullopt) << "no traffic, no display";

    Transaction t;
    t.timing.start = 100000;
    t.timing.response = 100200;
    clock.Advance(1000);
    // The transaction has timing but no response, so its sample counts only the fixed 3072 bytes
    // over the 1000 ms the clock advanced.
    m.AddSample(t);
    m.ShowSpeed(1);
    // Window 100000..101000 with one empty sample: 3072*8 = 24576 bps, floored:
    // (15000*107520 + 1000*28800)/16000 = 102600; shown 102600/0.75 = 136800.
    EXPECT_EQ(ui.Next(), "KelvarionUiMagic -4 136800");
    m.ShowSpeed(0);
    EXPECT_EQ(ui.Next(std::chrono::milliseconds(100)), std::nullopt) << "the new window is empty";
  }
  kv::InstallClock(old);
}
