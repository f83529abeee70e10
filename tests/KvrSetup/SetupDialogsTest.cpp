// The Qt dialogs, offscreen.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <cstdlib>
#include <gtest/gtest.h>

#include "common/CountryTable.h"
#include "KvrSetup/QtSetupDialogs.h"
#include "tests/KvrSetup/SetupTestSupport.h"

namespace kv {
namespace {

// One QApplication per process, made on the first call; the offscreen platform is set before it is
// built, and argc and argv are static because QApplication keeps referring to them.
QApplication& App() {
  static int argc = 1;
  static char name[] = "kvsetup_tests";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication app(argc, argv);
  return app;
}

TEST(SetupDialogs, CountryTableOrder) {
  const auto& rows = CountryTable();
  ASSERT_GT(rows.size(), 200u);
  EXPECT_STREQ(rows[0].code, "XX");
  EXPECT_STREQ(rows[0].name, "--Country--");
  EXPECT_STREQ(rows[1].code, "US");
  EXPECT_STREQ(rows[2].code, "CA");
  // From index 3 on, names are in case-insensitive order and no row from index 4 on repeats US, so
  // US appears only at the top.
  for (size_t i = 4; i < rows.size(); ++i) {
    EXPECT_LE(QString::fromUtf8(rows[i - 1].name).compare(QString::fromUtf8(rows[i].name), Qt::CaseInsensitive), 0)
        << rows[i].name;
    EXPECT_STRNE(rows[i].code, "US");
  }
}

TEST(SetupDialogs, WelcomeNeedsACountryThenShowsTheLicence) {
  App();
  kvtest::RecordingSetupUi ui("125 ok\n");
  WelcomeDialog dialog(ui, "Terms\nof use");
  EXPECT_EQ(dialog.Page(), 0);
  EXPECT_EQ(dialog.Countries()->currentIndex(), 0);
  auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("countryOk"));
  ASSERT_NE(ok, nullptr);
  // With the "--Country--" placeholder chosen, OK stays on page 0 and shows exactly one box.
  ok->click();
  EXPECT_EQ(dialog.Page(), 0);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0], "125: Please select the country.");
  EXPECT_EQ(dialog.Country(), "");  // "--Country--" is no country
  // Index 2 is CA by the table order checked above.
  dialog.Countries()->setCurrentIndex(2);
  ok->click();
  EXPECT_EQ(dialog.Page(), 1);
  EXPECT_EQ(dialog.Country(), "CA");  // what setup keeps for the installation
  EXPECT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(dialog.LicenceText(), QStringLiteral("Terms\nof use"));
  auto* decline = dialog.findChild<QPushButton*>(QStringLiteral("decline"));
  ASSERT_NE(decline, nullptr);
  decline->click();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

// An upgrade: the list starts at the country kept by the installation, and the page asks
// for a country (not a state).
TEST(SetupDialogs, WelcomeStartsAtTheKeptCountry) {
  App();
  kvtest::RecordingSetupUi ui("");
  // The third argument is the kept country, so the list starts on DE and OK goes straight to the
  // licence page without a box.
  WelcomeDialog kept(ui, "", "DE");
  EXPECT_EQ(kept.Country(), "DE");
  auto* ok = kept.findChild<QPushButton*>(QStringLiteral("countryOk"));
  ASSERT_NE(ok, nullptr);
  ok->click();
  EXPECT_EQ(kept.Page(), 1);
  EXPECT_TRUE(ui.boxes.empty());
  bool asks_country = false;
  for (auto* label : kept.findChildren<QLabel*>()) {
    asks_country = asks_country || label->text().contains(QStringLiteral("choose your country"));
    EXPECT_FALSE(label->text().contains(QStringLiteral("state or province"))) << label->text().toStdString();
  }
  EXPECT_TRUE(asks_country);
  // An empty code, an unknown one and the placeholder's own code all start the list at index 0.
  for (const char* unknown : {"", "ZZ", "XX"}) {
    WelcomeDialog fresh(ui, "", unknown);
    EXPECT_EQ(fresh.Countries()->currentIndex(), 0) << unknown;
  }
}

TEST(SetupDialogs, ProgressRunsTheJobAndClosesOnFinish) {
  App();
  int ran = 0;
  // The job runs once, during exec; it sets the text, steps the bar three times, and Finish closes
  // the dialog with result 1.
  ProgressDialog dialog(3, [&](SetupProgress& progress) {
    ++ran;
    progress.SetText("Copying");
    for (int i = 0; i < 3; ++i) progress.Step();
    progress.Finish();
  });
  EXPECT_EQ(dialog.Bar()->maximum(), 3);
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("tolvenmarkgate Accelerator Setup"));
  EXPECT_EQ(dialog.Text()->text(), QStringLiteral("Please wait..."));
  EXPECT_EQ(dialog.exec(), 1);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dialog.Bar()->value(), 3);
  EXPECT_EQ(dialog.Text()->text(), QStringLiteral("Copying"));
  // An empty file list keeps the bar's own range; only the position is set.
  ProgressDialog empty(0, {});
  EXPECT_EQ(empty.Bar()->minimum(), 0);
  EXPECT_EQ(empty.Bar()->maximum(), 100);
  EXPECT_EQ(empty.Bar()->value(), 0);
  EXPECT_EQ(empty.exec(), 1);
}

}  // namespace
}  // namespace kv
