// The back-off arithmetic of an upstream: counted failures by request kind, the first
// time-out at the threshold, its growth past it, and the reset on success; on the
// injected clock.
#include "pool/UpstreamHealth.h"

#include <gtest/gtest.h>

#include <vector>

#include "http/RequestKind.h"
#include "platform/Clock.h"
#include "system/SystemClock.h"

namespace {

// Each step performs one action and then checks the failure count, the time-out and usability.
enum class Act { kFail, kSucceed, kOtherReached, kAdvance };

struct Step {
  Act act;
  int kind = kPage;  // kFail: request kind; kAdvance: milliseconds (in `ms`)
  int subkind = 0;
  uint64_t ms = 0;
  double failures = 0;
  uint64_t timeout = 0;
  bool usable = true;
};

// The parameter order differs from the field order: subkind comes last, with a default of 0.
Step Fail(int kind, double failures, uint64_t timeout, bool usable, int subkind = 0) {
  return {Act::kFail, kind, subkind, 0, failures, timeout, usable};
}
Step Wait(uint64_t ms, double failures, uint64_t timeout, bool usable) {
  return {Act::kAdvance, 0, 0, ms, failures, timeout, usable};
}
Step Other(double failures, uint64_t timeout, bool usable) {
  return {Act::kOtherReached, 0, 0, 0, failures, timeout, usable};
}
// After a success, everything is expected back at zero and usable.
Step Succeed() { return {Act::kSucceed, 0, 0, 0, 0, 0, true}; }

struct Case {
  const char* name;
  int reliable;
  std::vector<Step> steps;
};

// One minute in milliseconds.
constexpr uint64_t kMin = 60000;

}  // namespace

TEST(UpstreamHealth, FailureArithmeticOnTheInjectedClock) {
  // Worked numbers with reliable 1 (threshold 2). Failure 2 gives 30000 ms. Failure 3 gives 2 min,
  // because 30000 × 1.5 is below the 2 min floor. Then 3 min and 4.5 min (4 × kMin + 30000)
  // follow. With an origin reached, the doubling runs 2, 4, 8, 16, 32, then 60 min instead of 64.
  // In the kind case, an image counts 0, kUnknown and kUnknownNonPageMaybe count 0.5 each, and a
  // kRedir failure counts 0.5. The count therefore reaches 2 at the second redirect, giving 2000
  // ms.
  const Case cases[] = {
      {"reliable 1: two page failures give 30 s, then usable after it",
       1,
       {Fail(kPage, 1, 0, true), Fail(kPage, 2, 30000, false), Wait(29000, 2, 30000, false),
        Wait(2000, 2, 30000, true)}},
      {"reliable 1: past the threshold x1.5 without an origin reached, never below 2 min",
       1,
       {Fail(kPage, 1, 0, true), Fail(kPage, 2, 30000, false), Fail(kPage, 3, 2 * kMin, false),
        Fail(kPage, 4, 3 * kMin, false), Fail(kPage, 5, 4 * kMin + 30000, false)}},
      {"reliable 1: past the threshold x2 when an origin server was reached",
       1,
       {Fail(kPage, 1, 0, true), Fail(kPage, 2, 30000, false), Other(2, 30000, false),
        Fail(kPage, 3, 2 * kMin, false), Other(3, 2 * kMin, false), Fail(kPage, 4, 4 * kMin, false)}},
      {"reliable 1: the doubling stops at one hour",
       1,
       {Fail(kPage, 1, 0, true), Fail(kPage, 2, 30000, false), Other(2, 30000, false),
        Fail(kPage, 3, 2 * kMin, false), Other(3, 2 * kMin, false), Fail(kPage, 4, 4 * kMin, false),
        Other(4, 4 * kMin, false), Fail(kPage, 5, 8 * kMin, false), Other(5, 8 * kMin, false),
        Fail(kPage, 6, 16 * kMin, false), Other(6, 16 * kMin, false), Fail(kPage, 7, 32 * kMin, false),
        Other(7, 32 * kMin, false), Fail(kPage, 8, 60 * kMin, false)}},
      {"reliable 1: images and media do not count; unknown kinds count half",
       1,
       {Fail(kMediaImg, 0, 0, true), Fail(kMediaSwf, 0, 0, true), Fail(kUnknown, 0.5, 0, true),
        Fail(kUnknownNonPageMaybe, 1, 0, true), Fail(kRedir, 1.5, 0, true),
        Fail(kRedir, 2, 2000, false, 0)}},
      {"reliable 1: a non-page failure reaching the threshold gives 2 s",
       1,
       {Fail(kUnknown, 0.5, 0, true), Fail(kUnknown, 1, 0, true), Fail(kUnknown, 1.5, 0, true),
        Fail(kUnknown, 2, 2000, false), Wait(2001, 2, 2000, true)}},
      {"reliable 1: a redirect of a page counts whole",
       1,
       {Fail(kRedir, 1, 0, true, 1), Fail(kRedir, 2, 2000, false, 1)}},
      {"reliable 1: success clears everything",
       1,
       {Fail(kPage, 1, 0, true), Fail(kPage, 2, 30000, false), Succeed(), Fail(kPage, 1, 0, true)}},
      {"reliable 0: every kind counts; first time-outs 60 s and 5 s, then at least 3 min",
       0,
       {Fail(kMediaImg, 0.5, 0, true), Fail(kMediaImg, 1, 5000, false), Wait(5001, 1, 5000, true),
        Fail(kPage, 2, 3 * kMin, false)}},
      {"reliable 0: a page failure at the threshold gives 60 s",
       0,
       {Fail(kPage, 1, 60000, false), Wait(59000, 1, 60000, false), Wait(2000, 1, 60000, true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TickMs reads this clock while `scoped` lives, so Advance is what changes IsUsable.
    kv::ManualClock clock(5000000);
    kv::ScopedClock scoped(clock);
    UpstreamHealth h(c.reliable);
    // For reliable 1 the threshold is 2; for reliable 0 it is 1.
    EXPECT_EQ(h.threshold, c.reliable + 1);
    int i = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(i++);
      switch (s.act) {
        case Act::kFail:
          h.NoteFailure(c.reliable, s.kind, s.subkind, TickMs());
          break;
        case Act::kSucceed:
          h.NoteSuccess(c.reliable, TickMs());
          break;
        case Act::kOtherReached:
          h.NoteOtherServerReached();
          break;
        case Act::kAdvance:
          clock.Advance(s.ms);
          break;
      }
      // EXPECT_DOUBLE_EQ is used because half counts occur. The check also runs after waits, where
      // only usability may change.
      EXPECT_DOUBLE_EQ(h.failures, s.failures);
      EXPECT_EQ(h.timeout, s.timeout);
      // In the first case the time-out is 30000: after 29000 ms the upstream is still unusable,
      // and after 31000 ms in total it is usable.
      EXPECT_EQ(h.IsUsable(TickMs()), s.usable);
    }
  }
}
