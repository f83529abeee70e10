#pragma once
// The setup wizard's logic without widgets: its fields, the page order, the buttons of
// each page, the country rule, the finish step and the run's result.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "KvUi/settings/sheet/IWizardSteps.h"
#include "KvUi/settings/sheet/PagePresenters.h"
#include "common/CountryTable.h"

namespace kv {

// The buttons of one wizard page.
struct WizardButtons {
  bool back = false, next = false, finish = false, cancel = false, help = false;
  bool backEnabled = true, nextEnabled = true;
  std::string nextText;    // "&Next  >", "&Install  >", "&Repair  >"
  std::string finishText;  // "&Ok"
};

class WizardPresenter {
 public:
  explicit WizardPresenter(bool repairMode) : repairMode(repairMode) {}

  // Welcome, Country (installation only), Settings, Finish.
  std::vector<int> PageOrder() const;
  WizardButtons ButtonsFor(int pageId) const;
  // The help context of a page: 0x20000 + the template id on the Settings page (108)
  // and on the Connection page (its base's 140), else the welcome page's 131178.
  static uint32_t HelpContext(int pageId);

  // --- Country page (combo boxes 1082 and 1083, check box 1157) ---
  // The country that setup already asked (a code of the country table other than "XX"):
  // the wizard takes it and does not ask again. False for anything else.
  bool UseStoredCountry(const std::string& code);
  // The page asks the country unless it was stored, and a state or province only for a
  // country whose states the list holds; with neither it is left out.
  bool AsksCountry() const { return !countryStored; }
  bool AsksState() const;
  // The state or province list of the chosen country ("XX" first; empty: none asked).
  const std::vector<CountryRow>& StateChoices() const;
  // Choosing another country starts its state list again at "XX".
  void ChooseCountry(int index);
  // Next is enabled for a country past index 2, or once a state or province is chosen;
  // a silent run never waits here (the country stays "XX").
  bool CountryNextEnabled() const;
  // Clearing "Select Country": "XX", the country box off, the state box back to its
  // first entry, Next on.
  void SetSelectCountry(bool on);
  std::string CountryCode() const;

  // --- Finish ---
  // Runs the installation or repair step once: nothing while FinishDone is set. First
  // `takePageData` (the settings page's confirmation), then the step. True when a step
  // ran.
  bool RunFinishStep(IWizardSteps* steps, IWizardProgress& progress, const std::function<void()>& takePageData);
  // The finish page's hint (string 1128 with the product name) and what it shows.
  std::string HintText() const;
  bool ShowsHint() const { return !repairMode && showHint; }
  bool ShowsRestartBox() const { return restartWanted; }
  // Leaving the finish page: the restart box decides.
  void LeaveFinish(bool restartChecked) { restartWanted = restartChecked; }
  // A step's result text and status (0: failure, the run ends with 2).
  void SetResult(const std::string& text, int status);
  // 1 when the wizard ended with Finish and Result is not 2; else 2.
  int RunResult(bool finished) const { return finished && result != 2 ? 1 : 2; }

  bool visible = true;
  bool silent = false;
  bool finishDone = true;
  bool repairMode;
  bool restartWanted = false;
  bool showHint = true;
  int result = 1;
  std::string statusText, resultText;
  std::string productName;

  int countryIndex = 0;
  int stateIndex = 0;  // in StateChoices()
  bool countryStored = false;
  bool selectCountry = true;
  bool countryBoxEnabled = true;
};

}  // namespace kv
