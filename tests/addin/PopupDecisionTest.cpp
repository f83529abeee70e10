/*
 * Tests AllowNewWindow, which decides from a PopupTimes record and the limits that PopupLevelOf
 * gives for a level whether a new window may open. Each row sits on one side of a limit, so moving
 * any limit by one millisecond fails a row. Times are built as distances back from now.
 */
#include <gtest/gtest.h>

#include "KvrlnBrsrCtrl/PopupDecision.h"

namespace {

using kv::addin::AllowNewWindow;
using kv::addin::PopupLevelOf;
using kv::addin::PopupTimes;

TEST(PopupDecisionTest, EveryBranchAtItsBoundaries) {
  // Large enough that most distances stay at or above zero; the row with sinceAction equal to kNow
  // puts the last user action at time 0.
  constexpr uint32_t kNow = 1000000;
  struct Row {
    const char* what;
    uint32_t level;
    bool unloading;
    uint32_t sinceEvent;
    uint32_t sinceAction;
    bool leaving;
    bool allow;
  } const rows[] = {
      // Step 4, the page not unloading.
      {"L1 click 1000 ms ago, event 100 ms ago", 1, false, 100, 1000, false, true},
      {"L1 click just inside D", 1, false, 100, 1499, false, true},
      {"L1 click at D, page busy", 1, false, 100, 1500, false, false},
      {"L1 leaving, quiet above Q", 1, false, 1201, 10, true, true},
      {"L1 leaving, quiet at Q", 1, false, 1200, 10, true, false},
      {"L2 no user rule, fresh click", 2, false, 100, 0, false, false},
      {"L2 quiet above Q", 2, false, 1501, 0, false, true},
      {"L2 quiet at Q", 2, false, 1500, 0, false, false},
      {"L0 no action ever seen", 0, false, 10, kNow, false, true},
      {"L0 leaving", 0, false, 10, kNow, true, false},
      // Step 5, unloading or unloaded.
      {"L1 event beyond E", 1, true, 5001, kNow, false, true},
      {"L1 event at E, no click", 1, true, 5000, kNow, false, false},
      {"L1 late event, click inside C", 1, true, 751, 349, false, true},
      {"L1 late event, click at C", 1, true, 751, 350, false, false},
      {"L1 event at T, click inside C/2", 1, true, 750, 174, false, true},
      {"L1 event at T, click at C/2", 1, true, 750, 175, false, false},
      {"L0 unload handler 100 ms after the event, click 249", 0, true, 100, 249, false, true},
      {"L0 unload handler 100 ms after the event, click 250", 0, true, 100, 250, false, false},
      {"L2 event at 2^31", 2, true, 2147483648u, kNow, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    PopupTimes t;
    t.now = kNow;
    // Unsigned subtraction wraps for the 2^31 row, and AllowNewWindow must still see a distance of
    // 2^31 and refuse.
    t.lastEvent = kNow - r.sinceEvent;
    t.lastUserAction = kNow - r.sinceAction;
    // onUnload 7 after onBeforeUnload 0 marks the page as unloading; 5 before 7 marks it as not
    // unloading.
    t.onBeforeUnload = r.unloading ? 0 : 7;
    t.onUnload = r.unloading ? 7 : 5;
    t.leavingPattern = r.leaving;
    EXPECT_EQ(AllowNewWindow(t, PopupLevelOf(r.level)), r.allow);
  }
}

TEST(PopupDecisionTest, TickWrapAndOddLevels) {
  // The counter wrapped between the event and now: 261 ms, not four billion.
  PopupTimes t;
  // Tick values are uint32_t, so the distance is taken modulo 2^32: 5 plus 0x100 gives 261.
  t.now = 5;
  t.lastEvent = 0xFFFFFF00u;
  t.lastUserAction = 0xFFFFFFF0u;  // 21 ms ago
  EXPECT_TRUE(AllowNewWindow(t, PopupLevelOf(1)));
  t.lastUserAction = 0xFFFFFF00u;  // 261 ms ago: beyond C/2
  EXPECT_FALSE(AllowNewWindow(t, PopupLevelOf(1)));
  // A fresh window (no unload events) takes the unloading branch.
  PopupTimes fresh;
  fresh.now = 600;  // step 4 would allow: the user-action limit is 1500
  EXPECT_FALSE(AllowNewWindow(fresh, PopupLevelOf(1)));
  // The two levels outside 0 to 2 that are tried both get exactly level 1's limits.
  for (uint32_t odd : {3u, 0xFFFFFFFFu}) {
    auto a = PopupLevelOf(odd), b = PopupLevelOf(1);
    EXPECT_EQ(a.quiet, b.quiet);
    EXPECT_EQ(a.userAction, b.userAction);
    EXPECT_EQ(a.eventWindow, b.eventWindow);
    EXPECT_EQ(a.lateEvent, b.lateEvent);
    EXPECT_EQ(a.click, b.click);
  }
}

}  // namespace
