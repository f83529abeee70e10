/*
 * Builds the setup wizard around a WizardPresenter (state_) that decides which pages appear, which
 * buttons each page shows and how the run ends. The constructor adds welcome, an optional country
 * page, settings and finish. It also creates a connection page that is never added but activated
 * at once so GetConnectionType can read its choice. On each page change OnPageChanged activates
 * the page and rebuilds the buttons; in a hidden run it presses Next or Finish itself. Leaving the
 * settings page runs the finish step through IWizardSteps, and Run turns the dialog's result into
 * state_.RunResult.
 */
#include "KvUi/settings/sheet/CKelvarionWizard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

#include "KvUi/shell/ResourceStrings.h"
#include "KvUi/shell/UrlOpener.h"
#include "common/CountryTable.h"
#include "common/StoredCountry.h"

namespace kv {
namespace {

void FillList(QComboBox* box, const std::vector<CountryRow>& rows) {
  // The display name is the item text and the country code is its data.
  for (const auto& row : rows) box->addItem(QString::fromUtf8(row.name), QString::fromUtf8(row.code));
}

}  // namespace

// --- Pages ------------------------------------------------------------------------

CWelcomPage::CWelcomPage(const std::string& productName, QWidget* parent) : CCustomPage(kWelcomePageId, "Welcome", parent) {
  auto* title = AddText(layout_, 1058, QStringLiteral("Welcome to %1 Installation!").arg(QString::fromStdString(productName)));
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  AddText(layout_, 1059,
          QStringLiteral("Please close all running programs (including your browser) and click Next to continue."));
  layout_->addStretch();
  ApplySkin();
}

CCountryPage::CCountryPage(WizardPresenter& wizard, QWidget* parent)
    : CCustomPage(kCountryPageId, "Country", parent), wizard_(wizard) {
  countryText_ = AddText(layout_, 1084, QStringLiteral("Please choose your country."));
  countries_ = new QComboBox(this);
  countries_->setObjectName(ControlName(1082));
  FillList(countries_, CountryTable());
  layout_->addWidget(countries_);
  stateText_ = AddText(layout_, 1085, QStringLiteral("Please choose your state or province."));
  states_ = new QComboBox(this);
  states_->setObjectName(ControlName(1083));
  layout_->addWidget(states_);
  auto* select = BindCheck(layout_, 1157, "Select Country", wizard_.selectCountry);
  select->hide();  // part of the template, hidden
  // This runs alongside BindCheck's own handler, which already stored the value; SetSelectCountry
  // is then applied and the page redrawn.
  connect(select, &QCheckBox::toggled, this, [this](bool on) {
    wizard_.SetSelectCountry(on);
    ToControls();
  });
  connect(countries_, &QComboBox::currentIndexChanged, this, [this](int i) { ChooseCountry(i); });
  connect(states_, &QComboBox::currentIndexChanged, this, [this](int i) { ChooseState(i); });
  AddRule([this] {
    // The blockers keep the index changes below from re-entering ChooseCountry or ChooseState.
    QSignalBlocker a(countries_), b(states_);
    countries_->setCurrentIndex(wizard_.countryIndex);
    countries_->setEnabled(wizard_.countryBoxEnabled);
    countryText_->setVisible(wizard_.AsksCountry());
    countries_->setVisible(wizard_.AsksCountry());
    // Only the chosen country's states, and only for a country that has them.
    const std::string country = wizard_.CountryCode();
    // The list is rebuilt only when the country changes, so a redraw keeps the user's state
    // choice.
    if (country != statesOf_) {
      states_->clear();
      FillList(states_, wizard_.StateChoices());
      // A placeholder item keeps the list from ever being empty.
      if (states_->count() == 0) states_->addItem(QStringLiteral("--State/Province--"), QStringLiteral("XX"));
      statesOf_ = country;
    }
    states_->setCurrentIndex(wizard_.stateIndex);
    stateText_->setVisible(wizard_.AsksState());
    states_->setVisible(wizard_.AsksState());
    // The wizard re-evaluates whether Next is allowed after every redraw.
    emit completeChanged();
  });
  layout_->addStretch();
  ApplySkin();
  ToControls();
}

void CCountryPage::ChooseCountry(int index) {
  wizard_.ChooseCountry(index);
  ToControls();
}

void CCountryPage::ChooseState(int index) {
  // Clearing the list reports index -1, which is kept at 0.
  wizard_.stateIndex = std::max(index, 0);
  ToControls();
}

CWizSettinsPage::CWizSettinsPage(CModel& model, QWidget* parent)
    : CModelPage(kWizSettingsPageId, "Settings", model, parent) {
  // Set before binding, so the first display already includes the ad-removal option.
  presenter_.showsAdsRemoval = true;
  AddText(layout_, 1021, QStringLiteral("Choose the settings to start with. You can change them later."));
  BindCheck(layout_, 1001, "Enable Ad Blocking", presenter_.adsRemoval);
  // The pop-up box is bound to its value but never shown.
  BindCheck(layout_, 1002, "Block pop-ups", presenter_.killPopups)->hide();
  layout_->addStretch();
  wait_ = AddText(layout_, 1060, QStringLiteral("Please wait...."));
  progress_ = new QProgressBar(this);
  progress_->setObjectName(ControlName(1059));
  layout_->addWidget(progress_);
  wait_->hide();
  progress_->hide();
  ApplySkin();
}

void CWizSettinsPage::ShowProgress(int range) {
  progress_->setRange(0, range);
  progress_->setValue(0);
  progress_->show();
  wait_->show();
}

void CWizSettinsPage::SetProgress(int position) { progress_->setValue(position); }

CWizFinish::CWizFinish(WizardPresenter& wizard, QWidget* parent)
    : CCustomPage(kWizFinishPageId, "Finish", parent), wizard_(wizard) {
  // The finish texts start empty and are filled in initializePage from the presenter.
  status_ = AddText(layout_, 1033, {});
  result_ = AddText(layout_, 1032, {});
  layout_->addStretch();
  hint_ = AddText(layout_, 1128, {});
  hint2_ = AddText(layout_, 1129, QStringLiteral("on the taskbar."));
  restart_ = new QCheckBox(QStringLiteral("I want to restart my computer now !"), this);
  restart_->setObjectName(ControlName(1070));
  layout_->addWidget(restart_);
  restart_->hide();
  ApplySkin();
}

void CWizFinish::initializePage() {
  // The presenter's texts are read each time the page is entered, after the finish step has set
  // them.
  status_->setText(QString::fromStdString(wizard_.statusText));
  result_->setText(QString::fromStdString(wizard_.resultText));
  hint_->setText(QString::fromStdString(wizard_.HintText()));
  hint_->setVisible(wizard_.ShowsHint());
  hint2_->setVisible(wizard_.ShowsHint());
  // The restart box is checked exactly when it is shown.
  restart_->setChecked(wizard_.ShowsRestartBox());
  restart_->setVisible(wizard_.ShowsRestartBox());
}

bool CWizFinish::RestartChecked() const { return restart_->isChecked(); }

CWizConPage::CWizConPage(CModel& model, QWidget* parent)
    : CConTypePage(kWizConnectionPageId, "Connection", model, parent) {
  auto* text = AddText(layout_, 1086,
                       QStringLiteral("Select preffered settings and press 'Next' button to continue installation"));
  // Inserting at index 0 puts the prompt above the controls the base page already laid out.
  layout_->insertWidget(0, text);
}

// --- The wizard -------------------------------------------------------------------

CKelvarionWizard::CKelvarionWizard(IWizardSteps* steps, CModel& model, const std::string& productName, bool repairMode,
                                   QWidget* parent)
    : QWizard(parent), state_(repairMode), steps_(steps), model_(model) {
  setObjectName(QStringLiteral("SetupWizard"));
  state_.productName = productName;
  // The help handler's result is discarded.
  help_ = [](uint32_t context) { (void)ShowHelp(context); };
  setWindowTitle(QString::fromStdString(productName));
  setWizardStyle(QWizard::ClassicStyle);
  setOption(QWizard::HaveHelpButton, true);
  setOption(QWizard::NoBackButtonOnStartPage, true);
  QFont small = font();
  // The font shrinks by two points only when it is above 8, for example 10 becomes 8 and 8 stays.
  if (small.pointSizeF() > 8) small.setPointSizeF(small.pointSizeF() - 2);
  setFont(small);

  // These pages have no parent yet; addPage gives the wizard ownership.
  welcome_ = new CWelcomPage(productName);
  settings_ = new CWizSettinsPage(model_);
  finish_ = new CWizFinish(state_);
  connection_ = new CWizConPage(model_, this);
  // The connection page is parented but never added, so it is hidden and activated here; nothing
  // else would ever load its values.
  connection_->hide();
  connection_->Activate();
  addPage(welcome_);
  // The country that setup asked is not asked again.
  if (!repairMode) (void)state_.UseStoredCountry(StoredCountry());
  // The country page is added only when asking is still needed after the stored country was
  // applied, and never in repair mode.
  if (!repairMode && (state_.AsksCountry() || state_.AsksState())) {
    country_ = new CCountryPage(state_);
    addPage(country_);
  }
  addPage(settings_);
  addPage(finish_);
  connect(this, &QWizard::currentIdChanged, this, [this] { OnPageChanged(); });
  connect(this, &QWizard::helpRequested, this, [this] { help_(WizardPresenter::HelpContext(CurrentPageId())); });
}

CKelvarionWizard::~CKelvarionWizard() = default;

int CKelvarionWizard::CurrentPageId() const {
  auto* page = dynamic_cast<CCustomPage*>(currentPage());
  // Pages not derived from CCustomPage report 0.
  return page ? page->TemplateId() : 0;
}

CCustomPage* CKelvarionWizard::PageById(int pageId) const {
  for (int id : pageIds()) {
    auto* p = dynamic_cast<CCustomPage*>(page(id));
    if (p && p->TemplateId() == pageId) return p;
  }
  // The connection page is not among pageIds, so it is found by its id here.
  return pageId == kWizConnectionPageId ? connection_ : nullptr;
}

void CKelvarionWizard::OnPageChanged() {
  const int id = CurrentPageId();
  if (auto* page = PageById(id)) page->Activate();
  const WizardButtons b = state_.ButtonsFor(id);
  // The leading stretch pushes the buttons to the right.
  QList<WizardButton> layout{Stretch};
  if (b.back) layout << BackButton;
  if (b.next) layout << NextButton;
  if (b.finish) layout << FinishButton;
  if (b.cancel) layout << CancelButton;
  if (b.help) layout << HelpButton;
  setButtonLayout(layout);
  setButtonText(NextButton, QString::fromStdString(b.nextText));
  setButtonText(FinishButton, QString::fromStdString(b.finishText));
  setButtonText(BackButton, QString::fromStdString(LoadResString(1150)));
  setButtonText(CancelButton, QString::fromStdString(LoadResString(1078)));
  setButtonText(HelpButton, QString::fromStdString(LoadResString(1079)));
  if (IsHidden()) {
    // Nobody sees the wizard: it presses its own buttons.
    QMetaObject::invokeMethod(
        this,
        [this, id] {
          if (CurrentPageId() != id) return;
          if (id == kWizFinishPageId)
            accept();
          else
            next();
        },
        Qt::QueuedConnection);
  }
}

bool CKelvarionWizard::validateCurrentPage() {
  // Qt's own validation runs first; only the settings page has extra work.
  if (!QWizard::validateCurrentPage()) return false;
  if (CurrentPageId() != kWizSettingsPageId) return true;
  // The buttons are locked only the first time, while the finish step runs.
  if (!state_.finishDone) {
    button(NextButton)->setEnabled(false);
    button(BackButton)->setEnabled(false);
    button(CancelButton)->hide();
    button(HelpButton)->hide();
  }
  // The settings page's Confirm is handed over as a callback for the finish step to call.
  state_.RunFinishStep(steps_, *this, [this] { settings_->Confirm(); });
  return true;
}

void CKelvarionWizard::done(int result) {
  // The restart choice is read only when the finish page is accepted.
  if (result == QDialog::Accepted && CurrentPageId() == kWizFinishPageId) state_.LeaveFinish(finish_->RestartChecked());
  QWizard::done(result);
}

void CKelvarionWizard::keyPressEvent(QKeyEvent* event) {
  // F1 opens the same help as the Help button.
  if (event->key() == Qt::Key_F1) {
    help_(WizardPresenter::HelpContext(CurrentPageId()));
    return;
  }
  QWizard::keyPressEvent(event);
}

int CKelvarionWizard::Run() {
  int code;
  if (!IsHidden()) {
    adjustSize();
    // The window is centred on the primary screen's available area.
    if (QScreen* screen = QGuiApplication::primaryScreen()) move(screen->availableGeometry().center() - rect().center());
    code = exec();
  } else {
    // A hidden wizard is never shown; restart enters the first page, whose change starts the
    // self-pressing, and the loop ends when the dialog finishes.
    QEventLoop loop;
    connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
    restart();
    loop.exec();
    code = result();
  }
  return state_.RunResult(code == QDialog::Accepted);
}

void CKelvarionWizard::BeginProgress(int range) {
  // A silent run shows no progress; processEvents lets the bar paint before the long work.
  if (state_.silent) return;
  settings_->ShowProgress(range);
  QCoreApplication::processEvents();
}

void CKelvarionWizard::SetProgress(int position) { settings_->SetProgress(position); }

int CKelvarionWizard::GetConnectionType() const {
  // The connection page's radio choice is translated into a connection type.
  return ConTypePresenter::CTForChoice(connection_->presenter().choice);
}

}  // namespace kv
