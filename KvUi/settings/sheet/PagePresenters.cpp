/*
 * Holds the settings pages' choices between the model and their controls: each presenter's Load
 * copies fields from model_.settings, the page edits the public members, and Confirm writes them
 * back through a model setter. AggressivenessChoice keeps aggressiveness as value, level and
 * slider at once, and both the main and ad-block presenters embed it. The Advanced values keep the
 * bits the page does not show, so saving changes only the shown ones.
 */
#include "KvUi/settings/sheet/PagePresenters.h"

#include <algorithm>

namespace kv {

// Splits the scale into three levels: up to 74 is 0, 75 to 98 is 1, and 99 and above is 2, so 80
// gives 1.
int AggressivenessLevel(int32_t aggressiveness) {
  if (aggressiveness <= 74) return 0;
  return aggressiveness <= 98 ? 1 : 2;
}

// Gives each level a value that AggressivenessLevel maps back to the same level; any level other
// than 1 or 2 gives 51, which is level 0's value.
int32_t AggressivenessForLevel(int level) {
  if (level == 1) return 75;
  return level == 2 ? 99 : 51;
}

void AggressivenessChoice::Load(int32_t aggressiveness) {
  value = aggressiveness;
  level = AggressivenessLevel(aggressiveness);
  slider = std::clamp<int>(aggressiveness, kSliderMin, kSliderMax);
}

void AggressivenessChoice::MoveSlider(int position) {
  slider = std::clamp(position, kSliderMin, kSliderMax);
  value = slider;
  level = AggressivenessLevel(slider);
}

void AggressivenessChoice::ChooseLevel(int level_) {
  level = std::clamp(level_, 0, 2);
  value = AggressivenessForLevel(level);
  slider = value;
}

// Snaps the value to its level's value: a slider left at 80 is level 1, so 75 is saved and the
// slider moves to 75.
int32_t AggressivenessChoice::Confirm() {
  // The slider already chose the level of its position.
  value = AggressivenessForLevel(level);
  slider = value;
  return value;
}

// ---------------------------------------------------------------------------------

void ModelPagePresenter::Load() {
  const CSettings& s = model_.settings;
  enableAcceleration = s.EnableAcceleration != 0;
  adsRemoval = s.AdsRemoval != 0;
  killPopups = s.KillPopups != 0;
  stopAnimation = s.StopAnimation != 0;
  stopFlashAnimation = s.StopFlashAnimation != 0;
  // A stored value outside the control's range is clamped, so a stored 7 loads as 4 and is saved
  // as 4 on Confirm.
  imageLoss = std::clamp<int>(s.ImageLoss, 0, 4);
  aggressiveness.Load(s.Aggressiveness);
}

MainPageValues ModelPagePresenter::Values() const {
  return {enableAcceleration, adsRemoval, killPopups, stopAnimation, stopFlashAnimation, imageLoss};
}

void ModelPagePresenter::Confirm(IModelPage* page) {
  aggressiveness.Confirm();
  // A checkbox the page does not show keeps the model's value, so any change to the member since
  // Load is dropped.
  if (!showsAdsRemoval) adsRemoval = model_.settings.AdsRemoval != 0;
  if (!showsKillPopups) killPopups = model_.settings.KillPopups != 0;
  const MainPageValues values = Values();
  model_.ApplySettings(page, &values);
  model_.NotifyRecordsExcept(nullptr);
  model_.ReloadStatusViews();
}

// ---------------------------------------------------------------------------------

ConTypePresenter::Choice ConTypePresenter::ChoiceForCT(int32_t ct) {
  // Only CT 1 and 2 have their own choices; every other CT loads as Other, and Other saves as 0,
  // so a stored 3 becomes 0 on Confirm.
  if (ct == 1) return kDialup;
  return ct == 2 ? kBroadband : kOther;
}

int32_t ConTypePresenter::CTForChoice(Choice c) {
  if (c == kDialup) return 1;
  return c == kBroadband ? 2 : 0;
}

void ConTypePresenter::Load() { choice = ChoiceForCT(model_.settings.CT); }

void ConTypePresenter::Confirm(IModelPage* page) {
  model_.settings.CT = CTForChoice(choice);
  // CT is not one of the main page's values: the setter is asked only to save.
  model_.ApplySettings(page, nullptr);
}

// ---------------------------------------------------------------------------------

void AdBlockPresenter::Load() {
  const CSettings& s = model_.settings;
  killPopups = s.KillPopups != 0;
  popupAggress = std::clamp<int>(s.PopupAggress, 0, 2);
  blockSound = s.BlockSoundEnable != 0;
  adsRemoval = s.AdsRemoval != 0;
  aggressiveness.Load(s.Aggressiveness);
}

AdBlockPageValues AdBlockPresenter::Values() const {
  return {killPopups, popupAggress, adsRemoval, aggressiveness.value, blockSound};
}

void AdBlockPresenter::Confirm(IModelPage* page) {
  aggressiveness.Confirm();
  const AdBlockPageValues values = Values();
  model_.SetAdBlockOptions(page, &values);
}

// ---------------------------------------------------------------------------------

namespace {

constexpr int32_t kAccelerateBit = 0x1;
constexpr int32_t kUncheckedBit = 0x2;

int32_t MailValue(int32_t rest, bool accelerate, bool unchecked) {
  return rest | (accelerate ? kAccelerateBit : 0) | (unchecked ? kUncheckedBit : 0);
}

}  // namespace

void AdvancedPresenter::Load() {
  const CSettings& s = model_.settings;
  incomingMail = (s.Adv110 & kAccelerateBit) != 0;
  incomingUnchecked = (s.Adv110 & kUncheckedBit) != 0;
  // Keeps the bits besides the two shown ones: an Adv110 of 0x7 turns both checks on and leaves a
  // rest of 0x4, and unchecking accelerate then saves 0x6.
  incomingRest_ = s.Adv110 & ~(kAccelerateBit | kUncheckedBit);
  outgoingMail = (s.Adv25 & kAccelerateBit) != 0;
  outgoingUnchecked = (s.Adv25 & kUncheckedBit) != 0;
  outgoingRest_ = s.Adv25 & ~(kAccelerateBit | kUncheckedBit);
  news = (s.Adv119 & kAccelerateBit) != 0;
  // News shows only the accelerate bit, so bit 0x2 stays in the rest and is written back
  // unchanged.
  newsRest_ = s.Adv119 & ~kAccelerateBit;
  ftp = s.AccelerateFtp != 0;
}

AdvancedPageValues AdvancedPresenter::Values() const {
  return {MailValue(incomingRest_, incomingMail, incomingUnchecked), MailValue(outgoingRest_, outgoingMail, outgoingUnchecked),
          newsRest_ | (news ? kAccelerateBit : 0), ftp};
}

void AdvancedPresenter::Confirm(IModelPage* page) {
  const AdvancedPageValues values = Values();
  model_.SetAdvancedOptions(page, &values);
}

// ---------------------------------------------------------------------------------

void PrivacyPresenter::Load() {
  maximumPrivacy = model_.settings.MaximumPrivacy != 0;
  saveScanLog = model_.settings.TLog != 0;
}

void PrivacyPresenter::Confirm(IModelPage* page) {
  const PrivacyPageValues values{maximumPrivacy, saveScanLog};
  model_.SetPrivacyOptions(page, &values);
}

// ---------------------------------------------------------------------------------

void StatusPresenter::Load() {
  statusText = model_.userStatus.statusText;
  speedText = model_.status.speedText;
  // The model counts suppressed pop-ups while pop-up killing is on.
  showsPopups = model_.settings.KillPopups != 0;
  popupsText = model_.GetSuppressedPopupText();
}

}  // namespace kv
