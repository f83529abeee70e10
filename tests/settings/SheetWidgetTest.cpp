// The settings sheet and the setup wizard as widgets, offscreen: a control reaches the
// model's setter and the proxy hears of it, a second open page follows, the slider and
// the radio groups agree, the tabs, menu, help and tool buttons; the wizard's pages,
// buttons, country rule and silent run.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <string>

#include "KvUi/settings/sheet/CKelvarionWizard.h"
#include "KvUi/settings/sheet/CKvrlnProperties.h"
#include "KvUi/settings/sheet/SheetPages.h"
#include "platform/RegistryKey.h"
#include "tests/settings/SheetFakes.h"
#include "tests/support/TestSupport.h"

namespace {

using kvtest::CallLog;


// Creates the one QApplication of the test process on first call and returns it on every later
// call. The offscreen platform is set first so that widgets can be built without a display. argc
// and argv are static because QApplication keeps referring to them for as long as it lives.
QApplication& Qt() {
  static int argc = 1;
  static char name[] = "SheetWidgetTest";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Linear search for an entry equal to the whole line; a partial match does not count.
bool Logged(const CallLog& log, const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); }

// Fixture for the sheet tests. The model and the shared call log come from BoundModelTest, and the
// fake host writes into that same log. Calling Qt() in the constructor makes sure the application
// exists before any widget is built.
class SheetWidgets : public kvtest::BoundModelTest {
 protected:
  SheetWidgets() : host(log) { Qt(); }

  // Presses a sheet button found by its object name, "button" followed by the id, so it depends on
  // the sheet naming its buttons that way.
  static void Click(kv::CKvrlnProperties& sheet, int button) {
    sheet.findChild<QPushButton*>(QStringLiteral("button%1").arg(button))->click();
  }

  // Built from the base's log, so host calls land in the same log as the model and proxy calls.
  kvtest::FakeSheetHost host;
};

// Starts on the settings page and changes one radio group and one checkbox. Ok must close the
// sheet, store both values and notify the app and the proxy; the later steps check that Show
// reloads the page from the model.
TEST_F(SheetWidgets, AControlReachesTheModelAndTheProxy) {
  kv::CKvrlnProperties sheet(host, model);
  sheet.Show(kv::SheetShow::kNormal);
  ASSERT_EQ(sheet.ActivePageId(), kv::kSettingsPageId);
  auto* page = sheet.Page(kv::kSettingsPageId);
  // ImageLoss 1 (the default) is shown; "Low Quality" is chosen.
  EXPECT_TRUE(page->Control<QRadioButton>(1064)->isChecked());
  page->Control<QRadioButton>(1161)->click();
  page->Control<QCheckBox>(1069)->click();
  // Ok commits every pending change at once; before this click nothing has been stored.
  Click(sheet, kv::CKvrlnProperties::kOkButton);
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_EQ(Stored("ImageLoss"), 4u);
  EXPECT_EQ(Stored("StopAnimation"), 1u);
  EXPECT_TRUE(Logged(log, "app.TouchInstance"));
  EXPECT_TRUE(Logged(log, "proxy.ParametersChanged"));

  // Cancel leaves the model alone; the next opening shows the stored values again.
  log.clear();
  sheet.Show(kv::SheetShow::kNormal);
  // The page object survives the hide, and Show fills it again from the model, so the committed
  // choice is still checked.
  EXPECT_TRUE(page->Control<QRadioButton>(1161)->isChecked());
  page->Control<QRadioButton>(1063)->click();
  Click(sheet, kv::CKvrlnProperties::kCancelButton);
  EXPECT_EQ(Stored("ImageLoss"), 4u);
  EXPECT_FALSE(Logged(log, "proxy.ParametersChanged"));
  // Reopening after Cancel must show the stored value, not the radio button clicked before Cancel.
  sheet.Show(kv::SheetShow::kNormal);
  EXPECT_TRUE(page->Control<QRadioButton>(1161)->isChecked());
}

// Both sheets are open on one model. Committing on the first must update the other sheet's open
// page at once, without reopening it. The checkbox pointer is taken from the second sheet before
// the change.
TEST_F(SheetWidgets, ASecondOpenPageRefreshes) {
  kv::CKvrlnProperties first(host, model), second(host, model);
  first.Show(kv::SheetShow::kNormal);
  second.Show(kv::SheetShow::kNormal);
  auto* other = second.Page(kv::kSettingsPageId)->Control<QCheckBox>(1186);
  ASSERT_TRUE(other->isChecked());
  // The box starts checked, so this click turns "EnableAcceleration" off in the first sheet only,
  // until Ok.
  first.Page(kv::kSettingsPageId)->Control<QCheckBox>(1186)->click();
  Click(first, kv::CKvrlnProperties::kOkButton);
  EXPECT_EQ(Stored("EnableAcceleration"), 0u);
  EXPECT_FALSE(other->isChecked());
}

// The banner aggressiveness is offered once: three radio buttons, no slider beside them.
TEST_F(SheetWidgets, BannerAggressivenessIsOneRadioGroup) {
  kv::CKvrlnProperties sheet(host, model);
  sheet.Show(kv::SheetShow::kNormal);
  sheet.SetActivePage(kv::kAdBlockPageId);
  auto* page = sheet.Page(kv::kAdBlockPageId);
  EXPECT_EQ(page->findChild<QSlider*>(), nullptr);
  EXPECT_TRUE(page->Control<QRadioButton>(1043)->isChecked());  // the default, 75
  // Each choice stores its level's value.
  struct Step {
    int radio;
    uint32_t stored;
  } const steps[] = {{1044, 99}, {1043, 75}, {1042, 51}};
  // Every pass commits with Ok, which hides the sheet. It then reopens on the same page and checks
  // that the stored level comes back checked. The order runs high, default, low, so each pass
  // changes the stored value.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.radio);
    page->Control<QRadioButton>(s.radio)->click();
    Click(sheet, kv::CKvrlnProperties::kOkButton);
    EXPECT_EQ(Stored("Aggressiveness"), s.stored);
    sheet.Show(kv::SheetShow::kNormal);
    sheet.SetActivePage(kv::kAdBlockPageId);
    EXPECT_TRUE(page->Control<QRadioButton>(s.radio)->isChecked());
  }
  // This pending choice is committed by the last Ok below. The checkboxes in between are each
  // clicked twice, so they end where they started and do not change what is stored.
  page->Control<QRadioButton>(1042)->click();
  // "Remove Banner Ads" off disables the aggressiveness; "Kill pop-ups" off the sound.
  auto* banner = page->Control<QCheckBox>(1001);
  banner->click();
  EXPECT_FALSE(page->Control<QGroupBox>(1007)->isEnabled());
  banner->click();
  EXPECT_TRUE(page->Control<QGroupBox>(1007)->isEnabled());
  page->Control<QCheckBox>(1056)->click();
  EXPECT_FALSE(page->Control<QCheckBox>(1073)->isEnabled());
  page->Control<QCheckBox>(1056)->click();
  Click(sheet, kv::CKvrlnProperties::kOkButton);
  // "Minimum" stores 51.
  EXPECT_EQ(Stored("Aggressiveness"), 51u);
}

// The extra scanner page and host.machineKeys = false decide which pages the normal view shows.
// Later steps switch the same sheet between its normal, status-only and all-pages modes, then
// exercise help, the context menu, the tools page and the advanced page's layout.
TEST_F(SheetWidgets, TabsMenuHelpAndTools) {
  kvtest::FakeScanner scanner(log);
  kv::SheetExtraPages extra;
  extra.scanner = &scanner;
  host.machineKeys = false;
  kv::CKvrlnProperties sheet(host, model, extra);
  sheet.Show(kv::SheetShow::kNormal);
  EXPECT_EQ(sheet.ShownPages(), (std::vector<int>{103, 141, 174, 191, 193}));
  EXPECT_EQ(sheet.tabs()->tabText(1), "Ad Blocker");
  // Its static text is drawn in the coloured look.
  auto* text = sheet.findChild<QLabel*>("SheetText");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->palette().color(QPalette::WindowText), QColor(0, 0, 170));
  // Status mode reuses the same sheet, and the page list is rebuilt for each mode.
  sheet.Show(kv::SheetShow::kStatus);
  EXPECT_EQ(sheet.ShownPages(), (std::vector<int>{104}));
  // The Status page alone: a form of names beside their values, closed by Ok (with Help).
  const auto button = [&](int id) { return sheet.findChild<QPushButton*>(QStringLiteral("button%1").arg(id)); };
  EXPECT_TRUE(button(kv::CKvrlnProperties::kCancelButton)->isHidden());
  EXPECT_FALSE(button(kv::CKvrlnProperties::kOkButton)->isHidden());
  EXPECT_FALSE(button(kv::CKvrlnProperties::kHelpButton)->isHidden());
  auto* status = sheet.Page(kv::kStatusPageId);
  for (const auto& [name, value] : {std::pair{1025, 1024}, std::pair{1026, 1027}}) {
    auto* label = status->Control<QLabel>(name);
    auto* shown = status->Control<QLabel>(value);
    ASSERT_TRUE(label && shown) << name;
    // The value must begin strictly to the right of the label's last pixel column and sit on the
    // same row.
    EXPECT_GT(shown->x(), label->x() + label->width() - 1) << name;
    EXPECT_EQ(shown->y(), label->y()) << name;
  }
  sheet.Show(kv::SheetShow::kAllPages);
  // Every page at once; Cancel is offered again after the status view had hidden it.
  EXPECT_EQ(sheet.ShownPages().size(), 8u);
  EXPECT_FALSE(button(kv::CKvrlnProperties::kCancelButton)->isHidden());
  sheet.Show(kv::SheetShow::kNormal);

  // Help: the button, F1, and F1 on a menu item.
  log.clear();
  // The expected log below has one help call for each of the three help paths, in this order. It
  // also includes BuildMenu, logged when the menu is shown, and the command posted by triggering
  // the first menu item.
  Click(sheet, kv::CKvrlnProperties::kHelpButton);
  QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
  sheet.SetActivePage(kv::kAdvancedPageId);
  QApplication::sendEvent(&sheet, &f1);
  sheet.ShowMenu(QPoint(10, 10));
  QMenu* menu = sheet.menu();
  ASSERT_NE(menu, nullptr);
  menu->setActiveAction(menu->actions()[2]);  // "&Repair"
  QApplication::sendEvent(menu, &f1);
  menu->actions()[0]->trigger();               // "&Enable"
  // Help ids and the command id come from the host fake and are compared as logged.
  EXPECT_EQ(log, (CallLog{"host.ShowHelp 131175", "host.ShowHelp 131246", "host.BuildMenu", "host.ShowHelp 98312",
                          "host.PostCommand 32773"}));

  // Tools: the scanner's buttons, "Undo Last" and "Clear History" by its state.
  sheet.SetActivePage(kv::kToolsPageId);
  auto* tools = sheet.Page(kv::kToolsPageId);
  // The button with id 1003 starts disabled and is enabled only after a scan has run.
  EXPECT_FALSE(tools->Control<QPushButton>(1003)->isEnabled());
  log.clear();
  // Checking 1198 before the scan is part of what makes the fake's Scan call log the argument seen
  // below.
  tools->Control<QCheckBox>(1198)->click();
  tools->Control<QPushButton>(1001)->click();
  EXPECT_TRUE(tools->Control<QPushButton>(1003)->isEnabled());
  EXPECT_TRUE(tools->Control<QPushButton>(1004)->isEnabled());
  tools->Control<QPushButton>(1003)->click();
  tools->Control<QPushButton>(1004)->click();
  // After Clear the button with id 1004 is disabled again, while the log shows each of the three
  // scanner calls exactly once.
  EXPECT_FALSE(tools->Control<QPushButton>(1004)->isEnabled());
  EXPECT_EQ(log, (CallLog{"scanner.Scan 101", "scanner.Undo 0", "scanner.Clear 0"}));

  // Advanced: the shown boxes one under the other, the others hidden.
  sheet.SetActivePage(kv::kAdvancedPageId);
  auto* adv = sheet.Page(kv::kAdvancedPageId);
  auto* first = adv->Control<QCheckBox>(1153);
  int index = 0;
  // The expected top of each shown box is computed by LaidOutTop from the first box's top, the box
  // height and the box's place in kShownControls. A shown box whose position differs breaks the
  // stacking.
  for (int id : kv::AdvancedPresenter::kShownControls) {
    auto* box = adv->Control<QCheckBox>(id);
    EXPECT_TRUE(box->isVisible()) << id;
    EXPECT_EQ(box->y(), kv::AdvancedPresenter::LaidOutTop(first->y(), box->height(), index++)) << id;
  }
  // These boxes exist on the page but must stay hidden.
  for (int id : {1154, 1158, 1159}) EXPECT_FALSE(adv->Control<QCheckBox>(id)->isVisible()) << id;
}

// --- The wizard ---------------------------------------------------------------------

class WizardWidgets : public SheetWidgets {
 protected:
  // The steps fake shares the fixture's log, so wizard steps appear next to model and proxy calls.
  WizardWidgets() : steps(log) {}
  kvtest::FakeWizardSteps steps;
};

// Runs once as an install and once as a repair. The repair run must go straight from the welcome
// page to the settings page. The install run passes the country page only because silent mode lets
// "XX" through.
TEST_F(WizardWidgets, RepairSkipsTheCountryAndSaysRepair) {
  for (bool repair : {false, true}) {
    SCOPED_TRACE(repair);
    kv::CKelvarionWizard wizard(&steps, model, "Product", repair);
    wizard.show();
    EXPECT_EQ(wizard.CurrentPageId(), kv::kWelcomePageId);
    EXPECT_FALSE(wizard.button(QWizard::BackButton)->isVisible());
    EXPECT_EQ(wizard.button(QWizard::NextButton)->text(), "&Next  >");
    wizard.next();
    if (!repair) {
      EXPECT_EQ(wizard.CurrentPageId(), kv::kCountryPageId);
      wizard.state().silent = true;  // lets Next through with "XX"
      wizard.next();
    }
    EXPECT_EQ(wizard.CurrentPageId(), kv::kWizSettingsPageId);
    // The Next label on the settings page names the action that will run.
    EXPECT_EQ(wizard.button(QWizard::NextButton)->text(), repair ? "&Repair  >" : "&Install  >");
    EXPECT_FALSE(wizard.button(QWizard::CancelButton)->isVisible());
    EXPECT_TRUE(wizard.button(QWizard::HelpButton)->isVisible());
    wizard.hide();
  }
}

// Without a kept country, the country page is shown and Next stays disabled. It is enabled once a
// country is chosen, and for the first two countries in the list also a state. Unchecking 1157
// clears the choice and makes "XX" acceptable.
TEST_F(WizardWidgets, CountryNeedsAStateForTheFirstTwo) {
  kv::CKelvarionWizard wizard(&steps, model, "Product", false);
  wizard.show();
  wizard.next();
  ASSERT_EQ(wizard.CurrentPageId(), kv::kCountryPageId);
  auto* page = wizard.PageById(kv::kCountryPageId);
  auto* countries = page->Control<QComboBox>(1082);
  auto* states = page->Control<QComboBox>(1083);
  EXPECT_EQ(countries->itemData(0).toString(), "XX");
  EXPECT_EQ(states->itemData(0).toString(), "XX");
  QAbstractButton* next = wizard.button(QWizard::NextButton);
  EXPECT_FALSE(next->isEnabled());
  countries->setCurrentIndex(1);
  EXPECT_FALSE(next->isEnabled());
  // Country row 1 needs a state, so Next turns on only when a state row other than "XX" is picked.
  states->setCurrentIndex(3);
  EXPECT_TRUE(next->isEnabled());
  // The state is reset first, so Next being enabled for row 3 shows that row 3 needs no state.
  states->setCurrentIndex(0);
  countries->setCurrentIndex(3);
  EXPECT_TRUE(next->isEnabled());
  EXPECT_EQ(wizard.GetCountry(), countries->itemData(3).toString().toStdString());
  // Clearing "Select Country" goes back to "XX" and lets Next through.
  countries->setCurrentIndex(2);
  EXPECT_FALSE(next->isEnabled());
  page->Control<QCheckBox>(1157)->setChecked(false);
  EXPECT_EQ(countries->currentIndex(), 0);
  EXPECT_FALSE(countries->isEnabled());
  EXPECT_TRUE(next->isEnabled());
  wizard.hide();
}

// The country that setup kept (HKEY_LOCAL_MACHINE "Country") is not asked again; the
// state box holds only the chosen country's states and shows only for such a country.
TEST_F(WizardWidgets, TheCountryKeptBySetupIsNotAskedAgain) {
  // One case per kept value. "countryPage" says whether the wizard stops on the country page at
  // all. The two box flags give which combo boxes are visible there, and "country" is what
  // GetCountry returns with nothing chosen yet. With 52 rows, the state box holds "XX" plus 51
  // states; with 14 rows, "XX" plus 13 provinces.
  struct Case {
    const char* name;
    const char* kept;  // nullptr: nothing kept
    bool countryPage, countryBox, stateBox;
    int stateRows;  // rows of the state box with "XX"
    const char* country;
  } const cases[] = {
      {"nothing kept", nullptr, true, true, false, 1, "XX"},
      {"Germany", "DE", false, false, false, 0, "DE"},
      {"the USA: only the state", "US", true, false, true, 52, "US"},
      {"Canada: only the province", "CA", true, false, true, 14, "CA"},
      {"a value that is no country", "Narnia", true, true, false, 1, "XX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is written or cleared on every pass, so no case sees the kept value of the one
    // before.
    auto key = kv::RegistryKey::Create(kv::RegistryHive::LocalMachine, kKey);
    if (c.kept)
      key->SetString("Country", c.kept);
    else
      key->DeleteValue("Country");
    kv::CKelvarionWizard wizard(&steps, model, "Product", false);
    wizard.show();
    wizard.next();
    // With "DE" kept the page is skipped, because that country needs no state. An unknown value is
    // treated like nothing kept.
    EXPECT_EQ(wizard.CurrentPageId(), c.countryPage ? kv::kCountryPageId : kv::kWizSettingsPageId);
    EXPECT_EQ(wizard.GetCountry(), c.country);
    if (c.countryPage) {
      auto* page = wizard.PageById(kv::kCountryPageId);
      auto* countries = page->Control<QComboBox>(1082);
      auto* states = page->Control<QComboBox>(1083);
      EXPECT_EQ(countries->isVisible(), c.countryBox);
      EXPECT_EQ(states->isVisible(), c.stateBox);
      EXPECT_EQ(states->count(), c.stateRows);
      // On the country page Next always starts disabled. For a kept country with states, choosing
      // the first state is enough.
      EXPECT_EQ(wizard.button(QWizard::NextButton)->isEnabled(), false);
      if (c.stateBox) {
        states->setCurrentIndex(1);
        EXPECT_TRUE(wizard.button(QWizard::NextButton)->isEnabled());
      }
    }
    wizard.hide();
  }
}

// With nothing kept, each country chosen in turn must rebuild the state box: it is visible only
// for the countries that have states. The box is set back to "XX" at row 0, and the first real
// state is at row 1. The order switches between countries with and without states.
TEST_F(WizardWidgets, TheStateBoxFollowsTheChosenCountry) {
  kv::RegistryKey::Create(kv::RegistryHive::LocalMachine, kKey)->DeleteValue("Country");
  kv::CKelvarionWizard wizard(&steps, model, "Product", false);
  wizard.show();
  wizard.next();
  ASSERT_EQ(wizard.CurrentPageId(), kv::kCountryPageId);
  auto* page = wizard.PageById(kv::kCountryPageId);
  auto* countries = page->Control<QComboBox>(1082);
  auto* states = page->Control<QComboBox>(1083);
  struct Case {
    const char* country;
    bool stateBox;
    const char* first;  // the first state offered
  } const cases[] = {
      {"US", true, "AL"}, {"DE", false, nullptr}, {"CA", true, "AB"}, {"XX", false, nullptr}, {"MX", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.country);
    // Rows are found by their country code data, not by their position.
    const int row = countries->findData(QString::fromLatin1(c.country));
    ASSERT_GE(row, 0);
    countries->setCurrentIndex(row);
    EXPECT_EQ(states->isVisible(), c.stateBox);
    EXPECT_EQ(states->currentIndex(), 0);
    if (c.first) {
      EXPECT_EQ(states->itemData(1).toString().toStdString(), c.first);
    }
    EXPECT_EQ(wizard.GetCountry(), c.country);
  }
  wizard.hide();
}

// Each case runs the wizard silently to its end. It checks the return value (1 on success, 2 for
// the failed install), which steps ran, and whether a restart is wanted.
TEST_F(WizardWidgets, SilentRuns) {
  struct Case {
    const char* name;
    bool repair, finishDone, succeeds, restart;
    std::vector<std::string> calls;
    int result;
  } const cases[] = {
      {"install", false, false, true, false, {"steps.Install country=XX ct=1"}, 1},
      {"FinishDone left set: no step", false, true, true, false, {}, 1},
      {"failed install", false, false, false, false, {"steps.Install country=XX ct=1"}, 2},
      {"repair", true, false, true, false, {"steps.Repair country=XX"}, 1},
      {"install that needs a restart", false, false, true, true, {"steps.Install country=XX ct=1"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // The fake's outcome flags are set before the wizard is built, so each case's run sees its own
    // outcome.
    steps.installSucceeds = c.succeeds;
    steps.restart = c.restart;
    kv::CKelvarionWizard wizard(&steps, model, "Product", c.repair);
    wizard.state().silent = true;
    wizard.state().finishDone = c.finishDone;
    // A wizard that waits for a click nobody makes is cancelled after 5 s.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &wizard, [&] { wizard.reject(); });
    guard.start(5000);
    QElapsedTimer took;
    took.start();
    EXPECT_EQ(wizard.Run(), c.result);
    EXPECT_LT(took.elapsed(), 5000);
    EXPECT_FALSE(wizard.isVisible());
    CallLog ran;
    // Keeps only the log entries that begin with "steps."; rfind at position 0 is a prefix test.
    std::copy_if(log.begin(), log.end(), std::back_inserter(ran), [](const std::string& l) { return l.rfind("steps.", 0) == 0; });
    EXPECT_EQ(ran, c.calls);
    EXPECT_EQ(wizard.state().restartWanted, c.restart);
    // With finishDone set beforehand no step runs, so no result text is required.
    if (!c.finishDone) {
      EXPECT_FALSE(wizard.state().resultText.empty());
    }
  }
}

// The repair path leads straight from the welcome page to the settings page. The expected log
// shows the page's choices stored, the proxy told and the tray refreshed before the repair step
// runs on the way to the finish page. finishDone is cleared so the step does run.
TEST_F(WizardWidgets, TheSettingsPageIsTakenAtTheFinish) {
  kv::CKelvarionWizard wizard(&steps, model, "Product", true);
  wizard.state().finishDone = false;
  wizard.show();
  wizard.next();
  ASSERT_EQ(wizard.CurrentPageId(), kv::kWizSettingsPageId);
  auto* ads = wizard.PageById(kv::kWizSettingsPageId)->Control<QCheckBox>(1001);
  ASSERT_TRUE(ads->isChecked());
  ads->click();
  wizard.next();
  EXPECT_EQ(wizard.CurrentPageId(), kv::kWizFinishPageId);
  EXPECT_EQ(Stored("AdsRemoval"), 0u);
  // The order matters: settings are committed before the repair step, not after it.
  EXPECT_EQ(log, (CallLog{"app.TouchInstance", "proxy.ParametersChanged", "app.RefreshTrayIcon", "steps.Repair country=XX"}));
  EXPECT_FALSE(wizard.button(QWizard::BackButton)->isVisible());
  EXPECT_EQ(wizard.button(QWizard::FinishButton)->text(), "&Ok");
  wizard.accept();
}

}  // namespace
