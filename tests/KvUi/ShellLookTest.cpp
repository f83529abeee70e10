// The drawn look and the small controls, offscreen: a rendered menu and tab bar, the
// menu item sizes, the filtering edit, the size-keeping dialog, the splash window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "KvUi/shell/CFilterEdit.h"
#include "KvUi/shell/CResizingDialog.h"
#include "KvUi/shell/OwnerDrawStyle.h"
#include "KvUi/shell/SkinPainter.h"
#include "KvUi/shell/SmallControls.h"
#include "common/CUiRegistry.h"
#include "tests/support/TestSupport.h"

namespace {

// One QApplication for the whole test binary, made on the first call and never deleted.
// QT_QPA_PLATFORM is set before construction, because Qt reads it then, and argc and argv are
// static because QApplication keeps references to them.
QApplication& Qt() {
  static int argc = 1;
  static char name[] = "ShellLookTest";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// From the cases, width is text width plus 44 (50 gives 94, 0 gives 44), item height is the larger
// of 20 and the text height, plus 2 (13 gives 22, 25 gives 27), and a separator is 5 high whatever
// its text.
TEST(OwnerDrawStyle, MenuItemSizes) {
  struct Case {
    QSize text;
    bool separator;
    QSize want;
  };
  const Case cases[] = {
      {{50, 13}, false, {94, 22}},  // the cell's 20 wins
      {{50, 25}, false, {94, 27}},  // a tall text wins
      {{0, 0}, false, {44, 22}},
      {{50, 13}, true, {94, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::OwnerDrawStyle::MenuItemSize(c.text, c.separator), c.want);
  // Each channel is multiplied and clamped at 255: 248 times 1.5 is 372, clamped to 255; with
  // 0.75, 248, 240 and 255 give 186, 180 and 191.
  EXPECT_EQ(kv::ScaleColour(QColor(248, 240, 255), 1.5), QColor(255, 255, 255));
  EXPECT_EQ(kv::ScaleColour(QColor(248, 240, 255), 0.75), QColor(186, 180, 191));
}

TEST(OwnerDrawStyle, RenderedMenuWithAHoveredItem) {
  Qt();
  kv::OwnerDrawStyle style;
  QMenu menu;
  menu.setStyle(&style);
  menu.addAction("&Enable");
  QAction* hovered = menu.addAction("&Settings");
  menu.addSeparator();
  menu.addAction("&About");
  menu.setDefaultAction(hovered);
  // setActiveAction makes Settings draw as hovered without any mouse event.
  menu.setActiveAction(hovered);
  menu.adjustSize();
  // grab renders the menu offscreen into a pixmap whose pixels can be read back.
  const QImage image = menu.grab().toImage();
  const QRect first = menu.actionGeometry(menu.actions()[0]);
  const QRect sel = menu.actionGeometry(hovered);
  ASSERT_FALSE(sel.isEmpty());
  // The icon column of a plain item.
  EXPECT_EQ(image.pixelColor(3, first.center().y()), kv::OwnerDrawStyle::kIconColumn);
  // The hovered item: its frame and its fill (right of the text).
  EXPECT_EQ(image.pixelColor(sel.left(), sel.center().y()), kv::OwnerDrawStyle::kSelectionFrame);
  EXPECT_EQ(image.pixelColor(sel.right() - 3, sel.top() + 2), kv::OwnerDrawStyle::kSelectionFill);
  // The hovered item's height equals MenuItemSize for the menu font's line height, so drawing does
  // not change the computed size.
  EXPECT_EQ(sel.height(), kv::OwnerDrawStyle::MenuItemSize({0, QFontMetrics(menu.font()).height()}, false).height());
  // actions()[2] is the separator added after Settings.
  EXPECT_EQ(menu.actionGeometry(menu.actions()[2]).height(), kv::OwnerDrawStyle::kSeparatorHeight);
}

TEST(OwnerDrawStyle, RenderedTabBar) {
  Qt();
  kv::OwnerDrawStyle style;
  QWidget page;
  QTabBar tabs(&page);
  tabs.setStyle(&style);
  tabs.addTab("Acceleration");
  tabs.addTab("Advanced");
  tabs.setCurrentIndex(0);
  tabs.adjustSize();
  const QImage image = tabs.grab().toImage();
  const QRect other = tabs.tabRect(1);
  const QRect selected = tabs.tabRect(0);
  // The selected tab's left edge is the base colour lightened by 1.5, the other tab's darkened by
  // 0.75.
  EXPECT_EQ(image.pixelColor(selected.left(), selected.center().y()),
            kv::ScaleColour(kv::OwnerDrawStyle::kTabBase, 1.5));
  EXPECT_EQ(image.pixelColor(other.left(), other.center().y()), kv::ScaleColour(kv::OwnerDrawStyle::kTabBase, 0.75));
  // The selected tab stands 2 pixels higher than its neighbour.
  EXPECT_NE(image.pixelColor(selected.center().x(), selected.top() + 1), image.pixelColor(other.center().x(), other.top() + 1));
}

// Each refused character is reported to the callback with kRefusedCode and, as the callback
// returns 0, also beeps; "ab#1" under letters and digits keeps three characters and refuses only
// '#'.
TEST(CFilterEdit, CharacterClasses) {
  Qt();
  struct Case {
    const char* name;
    unsigned mode;
    const char* typed;
    const char* kept;
    int refused;
  };
  const Case cases[] = {
      {"letters and digits drop #", kv::CFilterEdit::kDigits | kv::CFilterEdit::kLetters, "ab#1", "ab1", 1},
      {"digits only", kv::CFilterEdit::kDigits, "1a2.3", "123", 2},
      {"punctuation class", kv::CFilterEdit::kPunctuation, "a.@#", ".@", 2},
      {"other class", kv::CFilterEdit::kOther, "a#%1", "#%", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int reports = 0;
    kv::CFilterEdit edit(c.mode, [&](int code) {
      EXPECT_EQ(code, kv::CFilterEdit::kRefusedCode);
      ++reports;
      return 0;
    });
    QTest::keyClicks(&edit, c.typed);
    EXPECT_EQ(edit.text().toStdString(), c.kept);
    EXPECT_EQ(reports, c.refused);
    EXPECT_EQ(edit.beeps(), c.refused);
  }
  // The parent's -1 keeps it quiet.
  kv::CFilterEdit quiet(kv::CFilterEdit::kDigits, [](int) { return -1; });
  // The callback's -1 is returned for the refused 'x', so no beep is counted.
  QTest::keyClicks(&quiet, "x");
  EXPECT_EQ(quiet.beeps(), 0);
}

// Down at 0 is refused and reported; Up from 0 gives a selected 1; Up at 32767 is refused, making
// the second report.
TEST(CFilterEdit, UpAndDownStayWithinRange) {
  Qt();
  int reports = 0;
  kv::CFilterEdit edit(kv::CFilterEdit::kDigits, [&](int) { return ++reports, 0; });
  edit.setText("0");
  QTest::keyClick(&edit, Qt::Key_Down);
  EXPECT_EQ(edit.text(), "0");
  EXPECT_EQ(reports, 1);
  QTest::keyClick(&edit, Qt::Key_Up);
  EXPECT_EQ(edit.text(), "1");
  EXPECT_EQ(edit.selectedText(), "1");
  edit.setText("32767");
  QTest::keyClick(&edit, Qt::Key_Up);
  EXPECT_EQ(edit.text(), "32767");
  EXPECT_EQ(reports, 2);
}

TEST(CResizingDialog, SizeWrittenOnlyAfterAResizeAndRestored) {
  Qt();
  kvtest::KvRootScope root;
  // Opens the size key read-only; true means a dialog has stored a size there.
  auto stored = [](const std::string& key_path) {
    kv::CUiRegistry key(2);
    return key.Open(key_path, false);
  };
  {
    kv::CResizingDialog d(0xB3);
    d.resize(200, 100);
    d.show();
    d.accept();
    EXPECT_FALSE(stored(d.SizeKey())) << "never resized: nothing written";
    // The id 0xB3 appears in SizeKey in lower-case hex as "\b3".
    EXPECT_NE(d.SizeKey().find("\\b3"), std::string::npos);
  }
  {
    kv::CResizingDialog d(0xB3);
    auto* button = new QPushButton("OK", &d);
    button->setGeometry(150, 70, 40, 20);
    d.AddAnchor(button, kv::CResizingDialog::kMoveRight | kv::CResizingDialog::kMoveDown);
    auto* wide = new QPushButton("wide", &d);
    wide->setGeometry(10, 10, 100, 20);
    d.AddAnchor(wide, kv::CResizingDialog::kMoveRight | kv::CResizingDialog::kGrowWidth);
    d.resize(200, 100);
    d.show();
    d.resize(260, 130);
    // The dialog grew by 60 by 30, so the button anchored right and down moves from (150, 70) to
    // (210, 100).
    EXPECT_EQ(button->geometry().topLeft(), QPoint(210, 100));
    // With both flags, the width grows from 100 to 160 and x stays at 10.
    EXPECT_EQ(wide->geometry(), QRect(10, 10, 160, 20)) << "growing wins over moving";
    // The size at showing becomes the minimum size.
    EXPECT_EQ(d.minimumSize(), QSize(200, 100));
    d.accept();
  }
  kv::CResizingDialog again(0xB3);
  again.resize(200, 100);
  again.show();
  // Resized to 200 by 100 before showing, the third dialog still comes up at the 260 by 130 stored
  // by the second.
  EXPECT_EQ(again.size(), QSize(260, 130));
}

TEST(CSplashWnd, AtMostTwoThirdsOfTheScreenAndGoneAtTheFirstTick) {
  Qt();
  // The 5000 by 5000 picture exceeds the screen, so it must be scaled down to fit the limit
  // checked below.
  QPointer<kv::CSplashWnd> splash = new kv::CSplashWnd(QPixmap(5000, 5000));
  splash->show();
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_LE(splash->width(), screen.width() * 2 / 3);
  EXPECT_LE(splash->height(), screen.height() * 2 / 3);
  // The splash deletes itself through deferred deletion, so DeferredDelete events are sent
  // explicitly; QPointer turns null once the object is gone.
  EXPECT_TRUE(kvtest::WaitUntil([&] {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return splash.isNull();
  }, std::chrono::milliseconds(5000)));
}

}  // namespace

namespace {

// Within the rounding of a stretched picture.
::testing::AssertionResult Near(const QColor& got, const QColor& want) {
  // Each of red, green and blue may differ by up to 3; alpha is not compared.
  if (std::abs(got.red() - want.red()) <= 3 && std::abs(got.green() - want.green()) <= 3 &&
      std::abs(got.blue() - want.blue()) <= 3)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got.name().toStdString() << " is not near " << want.name().toStdString();
}

TEST(SkinPainter, PageAndChildrenShowTheSkin) {
  Qt();
  QWidget page;
  page.resize(200, 120);
  auto* label = new QLabel("Status", &page);
  label->setGeometry(10, 10, 80, 20);
  auto* coloured = kv::MakeColouredStatic("Coloured", &page);
  coloured->setGeometry(10, 40, 80, 20);
  auto* group = new QGroupBox("Options", &page);
  group->setGeometry(100, 10, 90, 90);
  QPixmap skin(10, 10);
  skin.fill(QColor(10, 120, 200));
  // Apply returns the painter, whose scalings() counts how often the skin was stretched to the
  // page size.
  kv::SkinPainter* painter = kv::SkinPainter::Apply(&page, skin);
  QImage image = page.grab().toImage();
  EXPECT_TRUE(Near(image.pixelColor(5, 100), QColor(10, 120, 200))) << "the page";
  EXPECT_TRUE(Near(image.pixelColor(label->geometry().right() - 1, label->geometry().top() + 1), QColor(10, 120, 200)))
      << "behind the label's text";
  EXPECT_TRUE(Near(image.pixelColor(group->geometry().center()), QColor(10, 120, 200))) << "inside the group box";
  // MakeColouredStatic colours the text through the palette, not through the skin.
  EXPECT_EQ(coloured->palette().color(QPalette::WindowText), kv::OwnerDrawStyle::kColouredStatic);
  (void)page.grab();
  // A second grab at the same size reuses the stretched skin.
  EXPECT_EQ(painter->scalings(), 1) << "kept while the size stays";
  page.resize(220, 120);
  (void)page.grab();
  // A width change of 20 forces a new stretch.
  EXPECT_EQ(painter->scalings(), 2);
}

// Buttons and check boxes on a skinned page keep their frames: they look like controls,
// not like labels (the style draws the frames in a shade of the window colour).
TEST(SkinPainter, ButtonsAndBoxesKeepTheirFrames) {
  Qt();
  QWidget page;
  page.resize(240, 90);
  auto* button = new QPushButton("Scan Now", &page);
  button->setGeometry(10, 10, 100, 28);
  auto* box = new QCheckBox("Save the scan log", &page);
  box->setGeometry(10, 50, 200, 24);
  QPixmap skin(10, 10);
  skin.fill(QColor(240, 236, 250));
  kv::SkinPainter::Apply(&page, skin);
  const QImage image = page.grab().toImage();
  // Across the button's left edge and the check box's indicator, something darker than
  // the skin is drawn.
  auto framed = [&](int x0, int x1, int y) {
    // A pixel counts as frame only when it is off the skin colour by more than 3 and its lightness
    // is under 200.
    for (int x = x0; x <= x1; ++x)
      if (!Near(image.pixelColor(x, y), QColor(240, 236, 250)) && image.pixelColor(x, y).lightness() < 200) return true;
    return false;
  };
  EXPECT_TRUE(framed(button->x(), button->x() + 2, button->geometry().center().y())) << "the button's frame";
  EXPECT_TRUE(framed(box->x(), box->x() + 20, box->geometry().center().y())) << "the check box's frame";
  // The rendered page is kept as a screenshot under the build folder; a failed save is ignored.
  const std::string shot = std::string(KV_BINARY_DIR) + "/artifacts/ui/look-skinned-controls.png";
  std::filesystem::create_directories(std::filesystem::path(shot).parent_path());
  (void)image.save(QString::fromStdString(shot));
}

}  // namespace
