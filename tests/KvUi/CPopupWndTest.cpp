// The sliding popup offscreen, driven by manual ticks: the rise on both Windows
// families, the hold, the fall, clicks by behaviour, the gradient and the name.
#include "KvUi/shell/CPopupWnd.h"

#include <gtest/gtest.h>

#include <QColor>

#include "KvUi/shell/QtTray.h"
#include "KvUi/shell/TimerService.h"
#include "tests/KvUi/RecordingPorts.h"
#include "tests/KvUi/SpyFixture.h"
#include "tests/settings/ScopedEnv.h"

namespace {

using namespace std::chrono_literals;
using kv::CPopupWnd;

// Each test drives popups on a manual timer service, so time moves only through Tick; closed_
// collects the widget pointers handed to the close callback, which are only compared, never
// dereferenced.
class CPopupWndTest : public ::testing::Test {
 protected:
  // The ports' log callback drops every line here; the offscreen platform is set up before any
  // widget exists, so popups can be shown without a display.
  CPopupWndTest() : ports_([](const std::string&) {}) { kvtest::OffscreenQt(); }

  // The popup starts 2 px tall at y 600 and grows upward to the target (110 unless given), keeping
  // its bottom edge where it was.
  std::unique_ptr<CPopupWnd> Popup(int behaviour, int target = 110) {
    auto p = std::make_unique<CPopupWnd>(timers_, &ports_, [this](QWidget* w) { closed_.push_back(w); });
    CPopupWnd::Options o;
    o.behaviour = behaviour;
    o.target_height = target;
    p->Create(QRect(800, 600, 150, 2), o);
    p->show();
    return p;
  }
  // One tick is one 15 ms advance; every count in these tests is in ticks, so a different slide
  // period would shift them all.
  void Tick() { timers_.Advance(15ms); }

  // Declared first, so it is constructed before the ports and timers and destroyed after them.
  kvtest::KvRootScope root_;
  kvtest::RecordingPorts ports_;
  kv::ManualTimerService timers_;
  std::vector<QWidget*> closed_;
};

TEST_F(CPopupWndTest, RisesHoldsAndFallsByTheWindowsStep) {
  struct Case {
    const char* windows;
    int step;
    int rise_ticks;  // from 2 px to 110 px
  };
  // With step 1, 2 + 108 * 1 reaches 110 on tick 108; with step 5, tick 21 gives 107 and tick 22
  // gives 112, which the std::min in the check clamps to 110.
  const Case cases[] = {{"xp", 1, 108}, {"2000", 1, 108}, {"98", 5, 22}, {"me", 5, 22}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windows);
    // The variable lasts for this case only, so each Windows family gets its own step.
    kvtest::ScopedEnv version("KV_WINDOWS_VERSION", c.windows);
    // The fixture's list outlives the loop, so it is emptied for each case.
    closed_.clear();
    auto p = Popup(CPopupWnd::kTellOwner);
    const int bottom = p->geometry().bottom();
    p->StartSliding();
    p->StartSliding();  // a second start does nothing
    for (int i = 1; i <= c.rise_ticks; ++i) {
      Tick();
      ASSERT_EQ(p->current_height(), std::min(2 + i * c.step, 110)) << "tick " << i;
      // The bottom never moves while the height grows, so the window rises from a fixed base.
      ASSERT_EQ(p->geometry().bottom(), bottom);
    }
    EXPECT_EQ(p->height(), 110);
    EXPECT_EQ(p->stage(), CPopupWnd::kHolding);
    // Held for 266 ticks; the first step down comes on the 267th.
    for (int i = 1; i <= 265; ++i) Tick();
    EXPECT_EQ(p->stage(), CPopupWnd::kHolding);
    Tick();
    EXPECT_EQ(p->stage(), CPopupWnd::kFalling);
    // On the tick the stage turns to falling, the height has not yet changed; the first decrease
    // comes a tick later.
    EXPECT_EQ(p->current_height(), 110);
    Tick();
    EXPECT_EQ(p->current_height(), 110 - c.step);
    EXPECT_EQ(p->hold_count(), 0);
    // The 200-tick cap bounds the loop even at step 1, where the fall from 109 takes about 110
    // ticks.
    for (int i = 0; i < 200 && p->isVisible(); ++i) Tick();
    EXPECT_FALSE(p->isVisible());
    EXPECT_EQ(p->current_height(), 0);
    EXPECT_FALSE(p->sliding());
    // The close callback fires exactly once, with the popup itself.
    EXPECT_EQ(closed_, std::vector<QWidget*>{p.get()});
  }
}

TEST_F(CPopupWndTest, ClicksAndHoldingUntilClicked) {
  struct Case {
    int behaviour;
    int ticks_before_click;
    bool owner_told;
  };
  // 3000 ticks is far past the 108-tick rise plus the hold, so a popup that holds until clicked is
  // still full height; the other two are clicked 40 ticks in, mid-rise.
  const Case cases[] = {{CPopupWnd::kHoldUntilClicked, 3000, true},
                        {CPopupWnd::kTellOwner, 40, true},
                        {CPopupWnd::kQuitWhenDone, 40, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    closed_.clear();
    auto p = Popup(c.behaviour);
    p->StartSliding();
    for (int i = 0; i < c.ticks_before_click; ++i) Tick();
    if (c.behaviour == CPopupWnd::kHoldUntilClicked) {
      EXPECT_EQ(p->stage(), CPopupWnd::kHolding);
      EXPECT_EQ(p->current_height(), 110);
      EXPECT_TRUE(p->isVisible());
    }
    p->OnClick();
    EXPECT_FALSE(p->isVisible());
    EXPECT_FALSE(p->sliding());
    // kQuitWhenDone hides the popup without calling the close callback.
    EXPECT_EQ(closed_.size(), c.owner_told ? 1u : 0u);
  }
}

// A tolerance of one per channel absorbs rounding in the gradient.
bool Near(QRgb got, int r, int g, int b) {
  return std::abs(qRed(got) - r) <= 1 && std::abs(qGreen(got) - g) <= 1 && std::abs(qBlue(got) - b) <= 1;
}

TEST_F(CPopupWndTest, GradientAndNotice) {
  // The expected colours come from Python's colorsys for hue 217.8°, saturation 1.
  const QImage g = CPopupWnd::MakeGradient(QColor(0, 84, 227), 150, 110);
  // The image is as wide as the popup, and as tall as the body height plus 27 and 36 more rows.
  ASSERT_EQ(g.size(), QSize(150, 110 + 27 + 36));
  EXPECT_TRUE(Near(g.pixel(0, 0), 0, 62, 168)) << std::hex << g.pixel(0, 0);
  EXPECT_TRUE(Near(g.pixel(149, 29), 0, 94, 254)) << std::hex << g.pixel(149, 29);
  EXPECT_TRUE(Near(g.pixel(75, 115), 252, 253, 255)) << std::hex << g.pixel(75, 115);
  // Row 115 is still a shade off white and row 116 is pure white, so the gradient ends at row 115.
  EXPECT_EQ(g.pixel(75, 116), qRgb(255, 255, 255));

  auto p = Popup(CPopupWnd::kTellOwner);
  const QImage notice = p->Render();
  EXPECT_EQ(notice.pixel(2, 2), qRgb(0, 0, 0));          // the frame
  EXPECT_EQ(notice.pixel(3, 3), qRgb(255, 255, 255));    // the highlight
  EXPECT_EQ(notice.pixel(38, 38), qRgb(64, 64, 64));     // the dark shadow
  EXPECT_EQ(notice.pixel(21, 21), kv::QtTray::ImageColour(1).rgb());  // inactive: icon 135
  // Only the active flag changes, and with it the colour taken from tray image 0 instead of 1.
  ports_.active = true;
  EXPECT_EQ(p->Render().pixel(21, 21), kv::QtTray::ImageColour(0).rgb());
  int text_pixels = 0;
  for (int y = 44; y < 100; ++y)
    for (int x = 40; x < 150; ++x) text_pixels += notice.pixel(x, y) == qRgb(0, 78, 152);
  EXPECT_GT(text_pixels, 20);

  struct Case {
    const char* name;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"tolvenmarkgate Accelerator", {"TOLVENMARKGATE", "ACCELERATOR"}},
      {"Web Speed Plus", {"WEB SPEED", "PLUS"}},
      {"NetBooster", {"NetBooster"}},
      {"Net Booster Pro", {"NET", "BOOSTER PRO"}},
      {"NetBooster Pro", {"NetBooster", "Pro"}},
      {"ab c de", {"AB", "C DE"}},  // equally near: the first blank
      {"a name longer than thirty chars!", {"SHORT"}},
  };
  // Names with a blank split at the blank nearest length / 2: "Web Speed Plus" has 14 characters,
  // so the middle is 7, and the blank at 9 beats the one at 3. A name over thirty characters is
  // replaced by the second argument, upper-cased.
  for (const auto& c : cases) EXPECT_EQ(CPopupWnd::NameLines(c.name, "short"), c.lines) << c.name;
}

}  // namespace
