#pragma once
// What the settings pages show and what they hand back to the model, without widgets:
// each presenter holds the values of its page's controls, the rules that enable and
// disable them, and the exchange with the settings model in both directions. The page
// widgets copy these values into their controls and back.
#include <cstdint>
#include <string>

#include "KvUi/settings/CModel.h"

namespace kv {

// Dialog-template ids of the pages; the tab order is the order below.
enum SheetPageId : int {
  kStatusPageId = 104,
  kSettingsPageId = 103,
  kSettingsBBPageId = 145,
  kConTypePageId = 140,
  kAdBlockPageId = 141,
  kAdvancedPageId = 174,
  kParentalControlPageId = 179,
  kAntiSpywarePageId = 191,
  kToolsPageId = 193,
  // The setup wizard's.
  kWelcomePageId = 106,
  kCountryPageId = 172,
  kWizSettingsPageId = 108,
  kWizFinishPageId = 143,
  kWizConnectionPageId = 142,
};

// The three aggressiveness levels ("Minimum", "Normal", "Maximum") of a value 0..100:
// 0 up to 74, 1 for 75 to 98, 2 from 99.
int AggressivenessLevel(int32_t aggressiveness);
// The value a confirmed level stores: 1 gives 75, 2 gives 99, any other 51.
int32_t AggressivenessForLevel(int level);

// The aggressiveness shown as a radio group and, where the page has one, as a slider
// (0..100, a tick every 10, line step 1, page step 25). The two always agree: moving the
// slider chooses the level of its position; choosing a level puts the slider at the
// value that level stores.
class AggressivenessChoice {
 public:
  static constexpr int kSliderMin = 0, kSliderMax = 100, kSliderTick = 10, kLineStep = 1, kPageStep = 25;

  void Load(int32_t aggressiveness);
  void MoveSlider(int position);
  void ChooseLevel(int level);
  // The value to store: the slider's position is read, then the level decides.
  int32_t Confirm();

  int32_t value = 0;
  int level = 0;
  int slider = 0;
};

// The model's pages (CModelPage): "Acceleration" (103), its variant "Settings" (145) and
// the wizard's settings page (108).
class ModelPagePresenter {
 public:
  explicit ModelPagePresenter(CModel& model) : model_(model) {}

  // Model to page.
  void Load();
  // Page to model: the aggressiveness from its level, the main values through the
  // model's setter, then the model's other views and its status views.
  void Confirm(IModelPage* page);
  // "Enable Ad Blocking" / "Remove Banner Ads" (1001) enables the aggressiveness
  // controls and the slider.
  bool AggressivenessEnabled() const { return adsRemoval; }
  MainPageValues Values() const;

  bool enableAcceleration = false;
  bool adsRemoval = false;
  bool killPopups = false;
  bool stopAnimation = false;
  bool stopFlashAnimation = false;
  int imageLoss = 0;  // the "Images" radio group, 0..4
  AggressivenessChoice aggressiveness;
  // Whether the page shows the two ad boxes (1001, 1002). The values of boxes it does not
  // show are the model's at the time of confirmation, so that a change made elsewhere
  // meanwhile (the tray, another page) is not written back over.
  bool showsAdsRemoval = false;
  bool showsKillPopups = false;

 private:
  CModel& model_;
};

// "Connection type" (140, and the wizard's 142): the radio group's order is Dial-up,
// Broadband, Other; CT is 1, 2, 0.
class ConTypePresenter {
 public:
  enum Choice : int { kDialup = 0, kBroadband = 1, kOther = 2 };
  explicit ConTypePresenter(CModel& model) : model_(model) {}

  static Choice ChoiceForCT(int32_t ct);
  static int32_t CTForChoice(Choice choice);

  void Load();
  void Confirm(IModelPage* page);

  Choice choice = kOther;

 private:
  CModel& model_;
};

// "Ad Blocker" (141).
class AdBlockPresenter {
 public:
  explicit AdBlockPresenter(CModel& model) : model_(model) {}

  void Load();
  void Confirm(IModelPage* page);
  // "Kill pop-ups and pop-unders" enables "Play sound" and the pop-up aggressiveness;
  // "Remove Banner Ads" the banner aggressiveness and the slider.
  bool PopupControlsEnabled() const { return killPopups; }
  bool BannerControlsEnabled() const { return adsRemoval; }
  AdBlockPageValues Values() const;

  bool killPopups = false;
  int popupAggress = 0;  // 0..2
  bool blockSound = false;
  bool adsRemoval = false;
  AggressivenessChoice aggressiveness;

 private:
  CModel& model_;
};

// "Advanced" (174). The mail values keep their other bits; bit 0 is the "Accelerate"
// box, bit 1 the "Not checked by running anti-virus" box below it.
class AdvancedPresenter {
 public:
  explicit AdvancedPresenter(CModel& model) : model_(model) {}

  void Load();
  void Confirm(IModelPage* page);
  AdvancedPageValues Values() const;
  // The boxes shown at opening, in their order from the top: incoming mail, news, FTP.
  // The anti-virus boxes and "Accelerate outgoing emails" stay hidden.
  static constexpr int kShownControls[] = {1153, 1155, 1205};
  // Where the index-th shown control goes: below the first by index x (height + 40).
  static int LaidOutTop(int firstTop, int height, int index) { return firstTop + index * (height + 40); }

  bool incomingMail = false, incomingUnchecked = false;
  bool outgoingMail = false, outgoingUnchecked = false;
  bool news = false;
  bool ftp = false;

 private:
  int32_t incomingRest_ = 0, outgoingRest_ = 0, newsRest_ = 0;
  CModel& model_;
};

// "Tools" (193).
class PrivacyPresenter {
 public:
  explicit PrivacyPresenter(CModel& model) : model_(model) {}
  void Load();
  void Confirm(IModelPage* page);

  bool maximumPrivacy = false;
  bool saveScanLog = false;

 private:
  CModel& model_;
};

// "Status" (104): the model's status text, the speed, and the suppressed pop-ups while
// the model counts them.
class StatusPresenter {
 public:
  explicit StatusPresenter(CModel& model) : model_(model) {}
  void Load();

  std::string statusText;
  std::string speedText;
  bool showsPopups = false;
  std::string popupsText;

 private:
  CModel& model_;
};

}  // namespace kv
