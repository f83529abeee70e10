/*
 * Drives the setup wizard without widgets. It keeps the page order, the buttons each page shows,
 * its help contexts, the country and state choice, and the single run of the finish step. The
 * country fields are shared by ChooseCountry, SetSelectCountry and UseStoredCountry: once a stored
 * country is found, the choice is locked. Page order and the country page's Next button both
 * depend on repairMode, selectCountry and the state list of the current country.
 */
#include "KvUi/settings/sheet/WizardPresenter.h"

#include "KvUi/shell/ResourceStrings.h"
#include "common/CountryTable.h"

namespace kv {

std::vector<int> WizardPresenter::PageOrder() const {
  // The country page is left out in repair mode, or when neither a country nor a state is to be
  // asked.
  if (repairMode || (!AsksCountry() && !AsksState())) return {kWelcomePageId, kWizSettingsPageId, kWizFinishPageId};
  return {kWelcomePageId, kCountryPageId, kWizSettingsPageId, kWizFinishPageId};
}

WizardButtons WizardPresenter::ButtonsFor(int pageId) const {
  WizardButtons b;
  b.nextText = LoadResString(1076);
  b.finishText = LoadResString(1077);
  switch (pageId) {
    case kWelcomePageId:
      b.next = b.cancel = true;
      break;
    case kCountryPageId:
      b.back = b.next = b.cancel = true;
      // Next is enabled on this page only once CountryNextEnabled allows it.
      b.nextEnabled = CountryNextEnabled();
      break;
    case kWizSettingsPageId:
      b.back = b.next = b.help = true;
      b.nextText = LoadResString(repairMode ? 1080 : 1081);
      break;
    case kWizFinishPageId:
      // The step has run: only the finish button is left.
      b.finish = true;
      // On the finish page, Back and Next are disabled and only Finish remains.
      b.backEnabled = b.nextEnabled = false;
      break;
    default:
      b.back = b.next = b.cancel = true;
      break;
  }
  return b;
}

uint32_t WizardPresenter::HelpContext(int pageId) {
  if (pageId == kWizSettingsPageId) return 0x20000u + kWizSettingsPageId;
  // The connection page answers with the help of the page it is built on.
  if (pageId == kWizConnectionPageId || pageId == kConTypePageId) return 0x20000u + kConTypePageId;
  return 0x20000u + kWelcomePageId;
}

bool WizardPresenter::UseStoredCountry(const std::string& code) {
  const auto& rows = CountryTable();
  // The search starts at row 1, so row 0 never matches. A match resets the state and locks the
  // country against ChooseCountry.
  for (size_t i = 1; i < rows.size(); ++i) {
    if (code != rows[i].code) continue;
    countryIndex = static_cast<int>(i);
    stateIndex = 0;
    countryStored = true;
    return true;
  }
  return false;
}

const std::vector<CountryRow>& WizardPresenter::StateChoices() const { return StatesOf(CountryCode()); }

bool WizardPresenter::AsksState() const { return selectCountry && !StateChoices().empty(); }

void WizardPresenter::ChooseCountry(int index) {
  if (countryStored) return;
  const int rows = static_cast<int>(CountryTable().size());
  // An index outside 1 up to the row count minus 1 becomes 0. For example, 500 in a 200-row table
  // gives 0.
  const int chosen = index > 0 && index < rows ? index : 0;
  // Changing the country clears the state chosen for the previous one.
  if (chosen != countryIndex) stateIndex = 0;
  countryIndex = chosen;
}

bool WizardPresenter::CountryNextEnabled() const {
  if (silent || !selectCountry) return true;
  // Next is allowed for a country index above 2, or for a country that has states once a state is
  // chosen.
  return countryIndex > 2 || (AsksState() && stateIndex > 0);
}

void WizardPresenter::SetSelectCountry(bool on) {
  selectCountry = on;
  countryBoxEnabled = on;
  if (!on) {
    // A stored country survives switching selection off; the state is always cleared.
    if (!countryStored) countryIndex = 0;
    stateIndex = 0;
  }
}

std::string WizardPresenter::CountryCode() const {
  const auto& rows = CountryTable();
  // An index out of range answers with row 0's code.
  if (countryIndex < 0 || static_cast<size_t>(countryIndex) >= rows.size()) return rows.front().code;
  return rows[countryIndex].code;
}

bool WizardPresenter::RunFinishStep(IWizardSteps* steps, IWizardProgress& progress,
                                    const std::function<void()>& takePageData) {
  if (finishDone) return false;
  // finishDone is set before anything else, so even a call with null steps counts as the run.
  finishDone = true;  // once per run, also when the user comes back to the page
  // The page data is taken before installing, so the install sees the latest choices.
  if (takePageData) takePageData();
  if (!steps) return false;
  if (repairMode) {
    steps->RepairSetup(progress);
  } else if (!steps->InstallWithProgress(progress)) {
    result = 2;
  }
  return true;
}

std::string WizardPresenter::HintText() const { return FormatResString(1128, {productName}); }

void WizardPresenter::SetResult(const std::string& text, int status) {
  resultText = text;
  // Only status 0 changes result; any other status leaves it as it was.
  if (status == 0) result = 2;
}

}  // namespace kv
