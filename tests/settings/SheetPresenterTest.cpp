// The settings sheet's and the setup wizard's logic without widgets: aggressiveness,
// the pages a feature set shows, the mail bits of the Advanced page, the connection
// type, the help numbers, the country rule and the finish step.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "KvUi/settings/sheet/HostAddresses.h"
#include "KvUi/settings/sheet/PagePresenters.h"
#include "KvUi/settings/sheet/SheetPresenter.h"
#include "KvUi/settings/sheet/WizardPresenter.h"
#include "common/CountryTable.h"
#include "platform/RegistryKey.h"
#include "tests/settings/SheetFakes.h"
#include "tests/support/TestSupport.h"

namespace {

using kvtest::CallLog;


using BoundModel = kvtest::BoundModelTest;

// The cases show the thresholds: values below 75 give level 0, 75 to 98 give level 1, and 99 and
// up give level 2. Out-of-range input is not rejected: -5 gives level 0 and 1000 gives level 2.
TEST(SheetPresenter, AggressivenessLevels) {
  struct Case {
    int32_t value;
    int level;
  } const cases[] = {{0, 0}, {51, 0}, {74, 0}, {75, 1}, {98, 1}, {99, 2}, {100, 2}, {-5, 0}, {1000, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(kv::AggressivenessLevel(c.value), c.level);
    kv::AggressivenessChoice choice;
    choice.Load(c.value);
    EXPECT_EQ(choice.level, c.level);
  }
  EXPECT_EQ(kv::AggressivenessForLevel(0), 51);
  EXPECT_EQ(kv::AggressivenessForLevel(1), 75);
  EXPECT_EQ(kv::AggressivenessForLevel(2), 99);
  // A level outside 0..2 falls back to level 0's value.
  EXPECT_EQ(kv::AggressivenessForLevel(7), 51);

  // The slider and the radio group follow each other.
  kv::AggressivenessChoice choice;
  choice.Load(74);
  // Moving the slider from 74 to 80 crosses 75, so the level becomes 1.
  choice.MoveSlider(80);
  EXPECT_EQ(choice.level, 1);
  choice.ChooseLevel(2);
  EXPECT_EQ(choice.slider, 99);
  // Slider values are clamped, so 120 is stored as 100.
  choice.MoveSlider(120);
  EXPECT_EQ(choice.slider, 100);
  choice.MoveSlider(98);
  // Confirm returns the chosen level's value rather than the slider's position: 98 is level 1,
  // which confirms as 75.
  EXPECT_EQ(choice.Confirm(), 75);
}

// Each case saves a stored value and loads a fresh page, then confirms it. The registry then holds
// the level's own value, so 74 becomes 51 and 98 becomes 75. Choosing level 0 on a stored 100
// writes 51.
TEST_F(BoundModel, AdBlockerConfirmsTheLevelsValue) {
  struct Case {
    int32_t stored;
    int choose;  // -1: leave the level
    uint32_t want;
  } const cases[] = {{74, -1, 51}, {75, -1, 75}, {98, -1, 75}, {99, -1, 99}, {100, 0, 51}, {10, 2, 99}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    model.settings.Aggressiveness = c.stored;
    ASSERT_TRUE(model.settings.Save(kKey, kv::kMachineRoot));
    kv::AdBlockPresenter page(model);
    page.Load();
    if (c.choose >= 0) page.aggressiveness.ChooseLevel(c.choose);
    page.Confirm(nullptr);
    EXPECT_EQ(Stored("Aggressiveness"), c.want);
  }
}

// The expected lists show the rules. Without features only page 104 is shown. Taking away machine
// rights drops only 179, and a brand without ad blocking drops only 141.
TEST(SheetPresenter, PagesForTheFeatures) {
  CallLog log;
  struct Case {
    const char* name;
    bool features;
    std::set<std::string> on;
    bool adBlockBrand, machineKeys;
    std::vector<int> want;
  };
  const std::set<std::string> every{"Acceleration", "AccelerationAdv", "AdBlock", "ParentalControls", "AntiSpyware",
                                    "Protection"};
  const Case cases[] = {
      {"no features: the status alone", false, every, true, true, {104}},
      {"every feature", true, every, true, true, {103, 141, 174, 179, 191, 193}},
      {"parental control without machine rights", true, every, true, false, {103, 141, 174, 191, 193}},
      {"parental control off with rights", true, {"Acceleration"}, true, true, {103}},
      {"a brand without ad blocking", true, every, false, true, {103, 174, 179, 191, 193}},
      {"ad blocking switched off", true, {"Acceleration", "Protection"}, true, true, {103, 193}},
      {"nothing on", true, {}, true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::FakeSheetHost host(log);
    host.features = c.on;
    host.adBlockBrand = c.adBlockBrand;
    host.machineKeys = c.machineKeys;
    // All hosts write to one log, and this test never checks it.
    const auto pages = kv::SheetPresenter::PagesToShow(c.features, host);
    EXPECT_EQ(pages, c.want);
    // Acceleration becomes the active page (the status page without features).
    EXPECT_EQ(kv::SheetPresenter::ActivePageAfterShow(c.features, pages), pages.empty() ? 0 : c.features ? 103 : 104);
  }
}

// The cases show the bit layout. Incoming mail is bit 0 of "110" and its anti-virus box is bit 1,
// so both on give 3. The outgoing anti-virus box alone gives 2 in "25", and news is bit 0 of
// "119". With every box off, bits 0 and 1 are cleared and the rest are kept: 0x7 becomes 4 and 0x3
// becomes 2.
TEST_F(BoundModel, AdvancedPageMailBits) {
  struct Case {
    const char* name;
    int32_t adv110, adv25, adv119;
    bool incoming, incomingAv, outgoing, outgoingAv, news;
    uint32_t want110, want25, want119;
  } const cases[] = {
      {"incoming on", 0, 0, 0, true, false, false, false, false, 1, 0, 0},
      {"incoming with its anti-virus box", 0, 0, 0, true, true, false, false, false, 3, 0, 0},
      {"outgoing anti-virus box alone", 0, 0, 0, false, false, false, true, false, 0, 2, 0},
      {"all off keeps other bits", 0x7, 0x5, 0x3, false, false, false, false, false, 4, 4, 2},
      {"news", 0, 0, 0, false, false, false, false, true, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Load reads "110" and "143" from the same value, so they are set equal here.
    model.settings.Adv110 = model.settings.Adv143 = c.adv110;
    model.settings.Adv25 = c.adv25;
    model.settings.Adv119 = c.adv119;
    kv::AdvancedPresenter page(model);
    page.Load();
    EXPECT_EQ(page.incomingMail, (c.adv110 & 1) != 0);
    EXPECT_EQ(page.incomingUnchecked, (c.adv110 & 2) != 0);
    page.incomingMail = c.incoming;
    page.incomingUnchecked = c.incomingAv;
    page.outgoingMail = c.outgoing;
    page.outgoingUnchecked = c.outgoingAv;
    page.news = c.news;
    page.ftp = false;
    page.Confirm(nullptr);
    // "110" and "143" go together.
    EXPECT_EQ(Stored("110", "Adv"), c.want110);
    EXPECT_EQ(Stored("143", "Adv"), c.want110);
    EXPECT_EQ(Stored("25", "Adv"), c.want25);
    EXPECT_EQ(Stored("119", "Adv"), c.want119);
  }
  // The shown boxes, one under the other.
  EXPECT_EQ(kv::AdvancedPresenter::LaidOutTop(20, 18, 0), 20);
  // The test expects index 0 to sit at the given top, and index 2 to sit two steps of 58 lower, at
  // 136.
  EXPECT_EQ(kv::AdvancedPresenter::LaidOutTop(20, 18, 2), 20 + 2 * 58);
}

TEST_F(BoundModel, ConnectionTypeRoundTrip) {
  struct Case {
    int32_t ct;
    kv::ConTypePresenter::Choice choice;
  } const cases[] = {{1, kv::ConTypePresenter::kDialup}, {2, kv::ConTypePresenter::kBroadband}, {0, kv::ConTypePresenter::kOther}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ct);
    model.settings.CT = c.ct;
    kv::ConTypePresenter page(model);
    page.Load();
    EXPECT_EQ(page.choice, c.choice);
    page.Confirm(nullptr);
    EXPECT_EQ(Stored("CT"), static_cast<uint32_t>(c.ct));
    // And chosen on the page.
    for (const auto& other : cases) {
      page.choice = other.choice;
      page.Confirm(nullptr);
      EXPECT_EQ(Stored("CT"), static_cast<uint32_t>(other.ct));
      kv::CSettings reread;
      ASSERT_TRUE(reread.Load(kKey, kv::kMachineRoot));
      EXPECT_EQ(reread.CT, other.ct);
    }
  }
}

// The page loads while KillPopups is set; then the model's value changes under it. After
// confirmation only the edited ImageLoss differs from the model, and the proxy is told that
// parameters changed. The log was cleared by the fixture, so this entry comes from this
// confirmation.
TEST_F(BoundModel, MainPageKeepsAdValuesItDoesNotShow) {
  // The tray changed KillPopups while the Acceleration page was open: its confirmation
  // must not write the old value back.
  kv::ModelPagePresenter page(model);
  page.Load();
  ASSERT_TRUE(page.killPopups);
  model.settings.KillPopups = 0;
  page.imageLoss = 3;
  page.Confirm(nullptr);
  EXPECT_EQ(Stored("KillPopups"), 0u);
  EXPECT_EQ(Stored("ImageLoss"), 3u);
  EXPECT_NE(std::find(log.begin(), log.end(), "proxy.ParametersChanged"), log.end());
}

// Every expected sheet number is 0x20000 plus the page id (103 gives 131175), and page 0 gives 0.
// Menu commands map to 0x10000 plus the command for 32772..32779 and for 16, while 32781 gives 0.
TEST(SheetPresenter, HelpNumbers) {
  struct Case {
    int page;
    uint32_t want;
  } const sheet[] = {{103, 131175}, {104, 131176}, {140, 131212}, {141, 131213}, {174, 131246},
                     {179, 131251}, {191, 131263}, {193, 131265}, {0, 0}};
  for (const auto& c : sheet) EXPECT_EQ(kv::SheetPresenter::HelpContext(c.page), c.want) << c.page;
  for (int command = 32772; command <= 32779; ++command)
    EXPECT_EQ(kv::SheetPresenter::MenuHelpContext(command), 0x10000u + command) << command;
  EXPECT_EQ(kv::SheetPresenter::MenuHelpContext(16), 0x10010u);
  EXPECT_EQ(kv::SheetPresenter::MenuHelpContext(32781), 0u);
  // The wizard's settings page 108 follows the same rule, giving 131180. Page 142 shares sheet
  // page 140's number, and pages 106, 172 and 143 all share the welcome page's number, 131178.
  const Case wizard[] = {{108, 131180}, {142, 131212}, {106, 131178}, {172, 131178}, {143, 131178}};
  for (const auto& c : wizard) EXPECT_EQ(kv::WizardPresenter::HelpContext(c.page), c.want) << c.page;
}

// The match ignores case but not spaces: an empty part is found in any text, and a part longer
// than the text is never found.
TEST(SheetPresenter, ContainsNoCase) {
  struct Case {
    const char* text;
    const char* part;
    bool want;
  } const cases[] = {{"My JUNO dial-up", "juno", true}, {"Juno", "JUNO", true}, {"jun o", "juno", false},
                     {"abc", "", true},                  {"", "a", false},       {"ab", "abc", false}};
  for (const auto& c : cases) EXPECT_EQ(kv::ContainsNoCase(c.text, c.part), c.want) << c.text << " / " << c.part;
}

// Repair drops the country page (172) from the order and changes the settings page's next button
// to "Repair". Only an install shows the hint, which embeds productName.
TEST(WizardPresenter, PagesAndButtons) {
  kv::WizardPresenter install(false), repair(true);
  EXPECT_EQ(install.PageOrder(), (std::vector<int>{106, 172, 108, 143}));
  EXPECT_EQ(repair.PageOrder(), (std::vector<int>{106, 108, 143}));
  EXPECT_EQ(install.ButtonsFor(108).nextText, "&Install  >");
  EXPECT_EQ(repair.ButtonsFor(108).nextText, "&Repair  >");
  const auto welcome = install.ButtonsFor(106);
  EXPECT_FALSE(welcome.back);
  EXPECT_FALSE(welcome.help);
  EXPECT_TRUE(welcome.next && welcome.cancel);
  EXPECT_EQ(welcome.nextText, "&Next  >");
  const auto settings = install.ButtonsFor(108);
  EXPECT_TRUE(settings.back && settings.help);
  EXPECT_FALSE(settings.cancel);
  const auto finish = install.ButtonsFor(143);
  EXPECT_TRUE(finish.finish);
  EXPECT_FALSE(finish.back || finish.next || finish.cancel || finish.help);
  EXPECT_EQ(finish.finishText, "&Ok");
  install.productName = "Product";
  EXPECT_EQ(install.HintText(), "To view/modify settings, right click the Product icon");
  EXPECT_TRUE(install.ShowsHint());
  EXPECT_FALSE(repair.ShowsHint());
}

// Row 0 means no country, so Next stays off. Rows 1 and 2 need a state before Next is enabled,
// while row 3 does not. Silent mode enables Next even with no choice.
TEST(WizardPresenter, CountryRule) {
  struct Case {
    const char* name;
    int country, state;
    bool silent;
    bool want;
  } const cases[] = {
      {"XX", 0, 0, false, false},          {"first country without a state", 1, 0, false, false},
      {"second country without a state", 2, 0, false, false},
      {"first country with a state", 1, 5, false, true}, {"third country", 3, 0, false, true},
      {"silent with XX", 0, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv::WizardPresenter w(false);
    w.countryIndex = c.country;
    w.stateIndex = c.state;
    w.silent = c.silent;
    EXPECT_EQ(w.CountryNextEnabled(), c.want);
    EXPECT_EQ(w.ButtonsFor(172).nextEnabled, c.want);
  }
  kv::WizardPresenter w(false);
  w.countryIndex = 1;
  w.stateIndex = 4;
  EXPECT_EQ(w.CountryCode(), "US");
  // Switching country selection off resets the code to "XX" and the state to 0, and disables the
  // box. Next is then enabled without any choice.
  w.SetSelectCountry(false);
  EXPECT_EQ(w.CountryCode(), "XX");
  EXPECT_EQ(w.stateIndex, 0);
  EXPECT_FALSE(w.countryBoxEnabled);
  EXPECT_TRUE(w.CountryNextEnabled());
}

// This is a linear search over the table, and the row index doubles as the index of the country
// box. It returns -1 for a code that is not listed; matching is exact, so "de" is not found.
int CountryRow(const std::string& code) {
  const auto& rows = kv::CountryTable();
  for (size_t i = 0; i < rows.size(); ++i)
    if (code == rows[i].code) return static_cast<int>(i);
  return -1;
}

// Matches on the display name, not the code.
bool ListsState(const std::vector<kv::CountryRow>& rows, const std::string& name) {
  return std::any_of(rows.begin(), rows.end(), [&](const kv::CountryRow& r) { return name == r.name; });
}

// One question per fact: a country kept by setup is not asked again, and a state or
// province is asked only for a country whose states the list holds, from its own list.
TEST(WizardPresenter, CountryAskedOnceAndStatesOnlyWhereTheListHoldsThem) {
  struct Case {
    const char* name;
    bool repair;
    const char* stored;  // what setup kept ("": nothing)
    const char* chosen;  // what the user picks on the page, when it asks
    bool countryPage, asksCountry, asksState;
    const char* aState;      // a state the list offers (nullptr: no list)
    const char* notAState;   // one it must not offer
    bool nextWithoutState;
    const char* code;        // the country the steps get
  } const cases[] = {
      {"nothing kept, USA", false, "", "US", true, true, true, "Alabama", "Alberta", false, "US"},
      {"nothing kept, Canada", false, "", "CA", true, true, true, "Alberta", "Alabama", false, "CA"},
      {"nothing kept, Germany", false, "", "DE", true, true, false, nullptr, nullptr, true, "DE"},
      {"nothing kept, Japan", false, "", "JP", true, true, false, nullptr, nullptr, true, "JP"},
      {"nothing kept, no choice", false, "", "XX", true, true, false, nullptr, nullptr, false, "XX"},
      {"Germany kept", false, "DE", "", false, false, false, nullptr, nullptr, true, "DE"},
      {"USA kept: only the state", false, "US", "", true, false, true, "Wyoming", "Yukon", false, "US"},
      {"Canada kept: only the province", false, "CA", "", true, false, true, "Quebec", "Texas", false, "CA"},
      {"\"XX\" kept counts as nothing", false, "XX", "FR", true, true, false, nullptr, nullptr, true, "FR"},
      {"a code not in the table", false, "ZZ", "FR", true, true, false, nullptr, nullptr, true, "FR"},
      {"lower case is not a code", false, "de", "FR", true, true, false, nullptr, nullptr, true, "FR"},
      {"repair never asks", true, "", "", false, true, false, nullptr, nullptr, false, "XX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv::WizardPresenter w(c.repair);
    // A stored country is used only when its row is above 0: "XX" (row 0), unknown codes (-1) and
    // lower-case codes are all refused.
    EXPECT_EQ(w.UseStoredCountry(c.stored), CountryRow(c.stored) > 0);
    // Cases with no choice leave the box untouched.
    if (*c.chosen) w.ChooseCountry(CountryRow(c.chosen));
    const auto pages = w.PageOrder();
    // The country page stays in the order while anything is still asked, whether country or state.
    // It is left out when a kept country needs no state, or in repair. Repair still reports
    // AsksCountry true.
    EXPECT_EQ(std::count(pages.begin(), pages.end(), kv::kCountryPageId), c.countryPage ? 1 : 0);
    EXPECT_EQ(w.AsksCountry(), c.asksCountry);
    EXPECT_EQ(w.AsksState(), c.asksState);
    EXPECT_EQ(w.StateChoices().empty(), c.aState == nullptr);
    if (c.aState) {
      // The state list opens with an "XX" row, so stateIndex 0 means no state; index 1 is the
      // first real entry and enables Next.
      EXPECT_STREQ(w.StateChoices().front().code, "XX");
      EXPECT_TRUE(ListsState(w.StateChoices(), c.aState));
      EXPECT_FALSE(ListsState(w.StateChoices(), c.notAState));
    }
    EXPECT_EQ(w.CountryNextEnabled(), c.nextWithoutState);
    if (c.asksState) {
      w.stateIndex = 1;
      EXPECT_TRUE(w.CountryNextEnabled());
    }
    EXPECT_EQ(w.CountryCode(), c.code);
  }
}

TEST(WizardPresenter, AnotherCountryStartsItsStateListAgain) {
  kv::WizardPresenter w(false);
  w.ChooseCountry(CountryRow("US"));
  w.stateIndex = 40;
  w.ChooseCountry(CountryRow("CA"));
  // Changing the country resets the state index, because the old index may point past the new
  // list. Choosing the same country again keeps it.
  EXPECT_EQ(w.stateIndex, 0);  // 40 is past Canada's list
  EXPECT_FALSE(w.CountryNextEnabled());
  w.stateIndex = 3;
  w.ChooseCountry(CountryRow("CA"));  // the same country keeps its state
  EXPECT_EQ(w.stateIndex, 3);
  // An index of -1 leaves no country, so the code falls back to "XX".
  w.ChooseCountry(-1);  // nothing chosen in the box
  EXPECT_EQ(w.CountryCode(), "XX");
  // A kept country is not changed from the page.
  kv::WizardPresenter kept(false);
  ASSERT_TRUE(kept.UseStoredCountry("US"));
  // Once UseStoredCountry has accepted a code, later choices from the page are ignored.
  kept.ChooseCountry(CountryRow("DE"));
  EXPECT_EQ(kept.CountryCode(), "US");
}

TEST(WizardPresenter, FinishStep) {
  // Forwards the result and the restart flag to the presenter, so RunResult sees what the steps
  // reported. It answers connection type 2 and country "XX", which appear in the logged step
  // calls.
  struct Progress : kv::IWizardProgress {
    void BeginProgress(int) override {}
    void SetProgress(int) override {}
    void SetStatusText(const std::string&) override {}
    void SetResult(const std::string& t, int s) override { w->SetResult(t, s); }
    void SetRestartWanted(bool on) override { w->restartWanted = on; }
    int GetConnectionType() const override { return 2; }
    std::string GetCountry() const override { return "XX"; }
    kv::WizardPresenter* w = nullptr;
  };
  struct Case {
    const char* name;
    bool repair, finishDone, succeeds;
    std::vector<std::string> calls;
    int result;
  } const cases[] = {
      {"FinishDone left set", false, true, true, {}, 1},
      {"install", false, false, true, {"take", "steps.Install country=XX ct=2"}, 1},
      {"failed install", false, false, false, {"take", "steps.Install country=XX ct=2"}, 2},
      {"repair", true, false, true, {"take", "steps.Repair country=XX"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallLog log;
    kvtest::FakeWizardSteps steps(log);
    steps.installSucceeds = c.succeeds;
    kv::WizardPresenter w(c.repair);
    w.finishDone = c.finishDone;
    Progress p;
    p.w = &w;
    // The callback must run before the steps, as the expected log order "take" then "steps..."
    // shows.
    w.RunFinishStep(&steps, p, [&] { log.push_back("take"); });
    // Only once per run.
    w.RunFinishStep(&steps, p, [&] { log.push_back("take"); });
    EXPECT_EQ(log, c.calls);
    // A successful run gives 1 and a failed install gives 2. When finishDone was already set,
    // nothing runs and the result is 1.
    EXPECT_EQ(w.RunResult(true), c.result);
    // Passing false gives 2 in every case, whatever the run did.
    EXPECT_EQ(w.RunResult(false), 2);
  }
}

}  // namespace
