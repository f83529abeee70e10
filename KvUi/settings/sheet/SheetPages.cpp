/*
 * Builds the Qt widgets of each settings page and ties them by control id to the fields of the
 * page's presenter. Each constructor creates its controls through BindCheck, BindRadios, AddButton
 * or AddText, then registers AddRule lambdas that set texts, visibility and enabled state from the
 * presenter, and calls ApplySkin last. The Status and Ad Blocker pages also register as model
 * views in their constructors and unregister in their destructors. Each Confirm hands the
 * presenter's values to the model only once the page is loaded, passing no page. The Advanced page
 * positions its boxes by hand and does so again on every show.
 */
#include "KvUi/settings/sheet/SheetPages.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <tuple>
#include <utility>

namespace kv {
namespace {

// Adds a titled group box to the layout, names it after its control id, and returns a vertical
// layout installed inside it for the group's radios.
QVBoxLayout* Group(QWidget* page, QBoxLayout* layout, int id, const char* title) {
  auto* group = new QGroupBox(QString::fromUtf8(title), page);
  group->setObjectName(CCustomPage::ControlName(id));
  layout->addWidget(group);
  return new QVBoxLayout(group);
}

QString Text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// --- Status -----------------------------------------------------------------------

CStatusPage::CStatusPage(CModel& model, QWidget* parent)
    : CCustomPage(kStatusPageId, "Status", parent), model_(model), presenter_(model) {
  // A form: each name beside its value.
  auto* form = new QGridLayout;
  layout_->addLayout(form);
  // Column 1 holds the values, so it takes the spare width and long status text wraps there rather
  // than widening the name column.
  form->setColumnStretch(1, 1);
  // Each call appends a new row below the existing ones, with the name on the left and a wrapping
  // value label beside it, and returns both labels.
  const auto row = [this, form](int nameId, const char* name, int valueId) {
    const int at = form->rowCount();
    auto* label = new QLabel(QString::fromUtf8(name), this);
    label->setObjectName(ControlName(nameId));
    form->addWidget(label, at, 0, Qt::AlignLeft | Qt::AlignTop);
    auto* value = new QLabel(this);
    value->setObjectName(ControlName(valueId));
    value->setWordWrap(true);
    form->addWidget(value, at, 1, Qt::AlignTop);
    return std::pair{label, value};
  };
  auto* status = row(1025, "Status", 1024).second;
  auto* speed = row(1026, "Effective Speed", 1027).second;
  // Only the pop-ups row keeps both labels as members, because the rule below shows or hides the
  // whole row.
  std::tie(popupsLabel_, popupsCount_) = row(1011, "Popups suppressed", 1028);
  layout_->addStretch();
  // The pop-ups row is visible only while showsPopups is true; the status and speed rows are
  // always shown.
  AddRule([this, status, speed] {
    status->setText(Text(presenter_.statusText));
    speed->setText(Text(presenter_.speedText));
    popupsCount_->setText(Text(presenter_.popupsText));
    popupsLabel_->setVisible(presenter_.showsPopups);
    popupsCount_->setVisible(presenter_.showsPopups);
  });
  ApplySkin();
  // Registered only after the controls and rules exist, so a Refresh from the model never finds
  // the page half built.
  model_.AddView(this);
}

// Pairs the AddView in the constructor, so the model keeps no pointer to a destroyed page.
CStatusPage::~CStatusPage() { model_.RemoveView(this); }

// Called by the model. Nothing happens before the page is loaded; afterwards the presenter is
// reloaded from the model and its values are copied into the labels.
void CStatusPage::Refresh() {
  if (!IsLoaded()) return;
  presenter_.Load();
  ToControls();
}

// --- Acceleration -----------------------------------------------------------------

CSettingsPage::CSettingsPage(int templateId, const std::string& caption, CModel& model, QWidget* parent)
    : CModelPage(templateId, caption, model, parent) {
  // presenter_ belongs to CModelPage. This constructor binds no ad boxes, so the "Acceleration"
  // page has no control for adsRemoval or killPopups.
  auto& p = presenter_;
  BindCheck(layout_, 1186, "Enable Acceleration", p.enableAcceleration);
  auto* images = Group(this, layout_, 1062, "Images");
  // The radio index is imageLoss. For example, "Good Quality" is index 2, and "Low Quality
  // (Maximum Acceleration)" is index 4.
  BindRadios(images,
             {{1063, "No Changes (Minimum Acceleration)"},
              {1064, "Excellent Quality"},
              {1065, "Good Quality"},
              {1067, "Fair Quality"},
              {1161, "Low Quality (Maximum Acceleration)"}},
             p.imageLoss);
  BindCheck(layout_, 1069, "Stop Animated Gifs", p.stopAnimation);
  BindCheck(layout_, 1072, "Block Flash Animations", p.stopFlashAnimation);
  layout_->addStretch();
  ApplySkin();
}

CSettingsBBPage::CSettingsBBPage(CModel& model, QWidget* parent)
    : CSettingsPage(kSettingsBBPageId, "Settings", model, parent) {
  // Both boxes are part of the template but hidden.
  BindCheck(layout_, 1001, "Remove Banner Ads", presenter_.adsRemoval)->hide();
  // Both boxes are still bound, so they carry the presenter's values through Load and Confirm even
  // though the user never sees them.
  BindCheck(layout_, 1002, "Block pop-ups", presenter_.killPopups)->hide();
}

// --- Connection type --------------------------------------------------------------

CConTypePage::CConTypePage(int templateId, const std::string& caption, CModel& model, QWidget* parent)
    : CCustomPage(templateId, caption, parent), presenter_(model) {
  // An enum field cannot be bound as an int, so it is read and written through lambdas. The radio
  // index equals Choice, so the Broadband radio (index 1) sets kBroadband.
  BindRadios(layout_,
             {{1049, "Dial-up "}, {1050, "Broadband (DSL, cable, satellite, wireless at 128kbps or faster)"},
              {1051, "Other/Don't know"}},
             [this] { return static_cast<int>(presenter_.choice); },
             [this](int c) { presenter_.choice = static_cast<ConTypePresenter::Choice>(c); });
  layout_->addStretch();
  ApplySkin();
}

void CConTypePage::Confirm() {
  // Until the page is loaded, the presenter holds only its defaults (choice kOther), so nothing is
  // handed to the model before then.
  if (IsLoaded()) presenter_.Confirm(nullptr);
}

// --- Ad Blocker -------------------------------------------------------------------

CPlusPage::CPlusPage(CModel& model, QWidget* parent)
    : CCustomPage(kAdBlockPageId, "Ad Blocker", parent), model_(model), presenter_(model) {
  auto& p = presenter_;
  BindCheck(layout_, 1056, "Kill pop-ups and pop-unders", p.killPopups);
  // This group is built by hand rather than with Group, so its radios stand in a row.
  auto* popupGroup = new QGroupBox(QStringLiteral("Aggressiveness"), this);
  popupGroup->setObjectName(ControlName(1055));
  auto* popupRadios = new QHBoxLayout(popupGroup);
  layout_->addWidget(popupGroup);
  // popupAggress is the radio index: 0 is Minimum, 1 is Normal and 2 is Maximum.
  BindRadios(popupRadios, {{1052, "Minimum"}, {1053, "Normal"}, {1054, "Maximum"}}, p.popupAggress);
  auto* sound = BindCheck(layout_, 1073, "Play sound", p.blockSound);
  popups_ = AddText(layout_, 1057, {});
  popups_->setStyleSheet(QStringLiteral("color: rgb(0, 140, 0);"));
  BindCheck(layout_, 1001, "Remove Banner Ads", p.adsRemoval);
  // The slider and the banner aggressiveness are enabled only while adsRemoval is set.
  AddAggressivenessControls(layout_, p.aggressiveness, [this] { return presenter_.BannerControlsEnabled(); });
  layout_->addStretch();
  AddRule([this, popupGroup, sound] {
    popupGroup->setEnabled(presenter_.PopupControlsEnabled());
    sound->setEnabled(presenter_.PopupControlsEnabled());
  });
  // This rule reads the pop-up count straight from the model, not from the presenter.
  AddRule([this] {
    popups_->setText(QStringLiteral("Popups suppressed: ") + QString::fromStdString(model_.GetSuppressedPopupText()));
  });
  ApplySkin();
  model_.AddView(this);
}

CPlusPage::~CPlusPage() { model_.RemoveView(this); }

void CPlusPage::Load() { presenter_.Load(); }

void CPlusPage::Confirm() {
  if (IsLoaded()) presenter_.Confirm(nullptr);
}

// Only the pop-up text is updated. The presenter is not reloaded, so edits the user has not yet
// confirmed stay on the page.
void CPlusPage::Refresh() {
  if (IsLoaded()) popups_->setText(QStringLiteral("Popups suppressed: ") + QString::fromStdString(model_.GetSuppressedPopupText()));
}

// --- Advanced ---------------------------------------------------------------------

CAdvPage::CAdvPage(CModel& model, QWidget* parent) : CCustomPage(kAdvancedPageId, "Advanced", parent), presenter_(model) {
  auto& p = presenter_;
  // The controls are placed by LayOut, not by the page's layout.
  auto* incoming = BindCheck(nullptr, 1153, "Accelerate incoming emails", p.incomingMail);
  auto* incomingAv = BindCheck(nullptr, 1158, "Not checked by running anti-virus", p.incomingUnchecked);
  auto* outgoing = BindCheck(nullptr, 1154, "Accelerate outgoing emails", p.outgoingMail);
  auto* outgoingAv = BindCheck(nullptr, 1159, "Not checked by running anti-virus", p.outgoingUnchecked);
  BindCheck(nullptr, 1155, "Accelerate News (NNTP)", p.news);
  BindCheck(nullptr, 1205, "Accelerate FTP", p.ftp);
  // The anti-virus boxes sit under their mail boxes while hidden.
  incomingAv->move(40, 20 + incoming->sizeHint().height());
  // For a sizeHint height of 20, incomingAv sits at (40, 40) and outgoingAv at (40, 80).
  outgoingAv->move(40, 20 + 3 * outgoing->sizeHint().height());
  incomingAv->hide();
  outgoing->hide();
  outgoingAv->hide();
  // Each anti-virus box is enabled only while its mail box's value is set.
  AddRule([this, incomingAv, outgoingAv] {
    incomingAv->setEnabled(presenter_.incomingMail);
    outgoingAv->setEnabled(presenter_.outgoingMail);
  });
  // Sizes are read here before ApplySkin, and showEvent lays the boxes out again with the sizes
  // they have when the page is shown.
  LayOut();
  ApplySkin();
}

// Places the boxes of kShownControls at x 20, one under another, using their size hints. With a
// height of 20, their tops are 20, 80 and 140.
void CAdvPage::LayOut() {
  constexpr int kLeft = 20, kTop = 20;
  int index = 0;
  for (int id : AdvancedPresenter::kShownControls) {
    auto* box = Control<QCheckBox>(id);
    const QSize size = box->sizeHint();
    box->setGeometry(kLeft, AdvancedPresenter::LaidOutTop(kTop, size.height(), index++), size.width(), size.height());
  }
}

void CAdvPage::showEvent(QShowEvent* event) {
  LayOut();
  CCustomPage::showEvent(event);
}

void CAdvPage::Confirm() {
  if (IsLoaded()) presenter_.Confirm(nullptr);
}

// --- Tools ------------------------------------------------------------------------

CPrivacyPage::CPrivacyPage(CModel& model, IToolsScanner* scanner, QWidget* parent)
    : CCustomPage(kToolsPageId, "Tools", parent), presenter_(model), scanner_(scanner) {
  auto& p = presenter_;
  BindCheck(layout_, 1068, "Maximum Privacy Protection", p.maximumPrivacy);
  BindCheck(layout_, 1198, "Save the scan log to a file", p.saveScanLog);
  auto* buttons = new QHBoxLayout;
  layout_->addLayout(buttons);
  // The Tools page scans the other auto-start entries, not the spyware list.
  constexpr bool kSpywareMode = false;
  // The saveScanLog value passed is the presenter's. Each button calls ToControls after its
  // scanner call.
  auto* scan = AddButton(buttons, 1001, "Scan Now", [this] {
    if (scanner_) scanner_->ScanAndShow(true, kSpywareMode, presenter_.saveScanLog);
    ToControls();
  });
  auto* undo = AddButton(buttons, 1003, "Undo Last", [this] {
    if (scanner_) scanner_->ShowUndoList(kSpywareMode);
    ToControls();
  });
  auto* clear = AddButton(buttons, 1004, "Clear History", [this] {
    if (scanner_) scanner_->ClearHistory(kSpywareMode);
    ToControls();
  });
  layout_->addStretch();
  // Scan is enabled whenever a scanner exists; Undo and Clear only when the scanner reports a
  // removed list. The null check short-circuits, so a null scanner is never called.
  AddRule([this, scan, undo, clear] {
    const bool removed = scanner_ && scanner_->HasRemovedList(kSpywareMode);
    scan->setEnabled(scanner_ != nullptr);
    undo->setEnabled(removed);
    clear->setEnabled(removed);
  });
  ApplySkin();
}

void CPrivacyPage::Confirm() {
  if (IsLoaded()) presenter_.Confirm(nullptr);
}

// --- Placeholders -----------------------------------------------------------------

CPlaceholderPage::CPlaceholderPage(int templateId, const std::string& caption, QWidget* parent)
    : CCustomPage(templateId, caption, parent) {
  AddText(layout_, 1035, QStringLiteral("This page is not available in this version."));
  layout_->addStretch();
  ApplySkin();
}

}  // namespace kv
