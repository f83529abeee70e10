// Setup's dialogs on screen.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <chrono>
#include <QStackedWidget>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>

#include "common/CountryTable.h"
#include "KvrSetup/QtSetupDialogs.h"
#include "KvrSetup/SetupStrategy.h"
#include "KvrSetup/SetupUi.h"
#include "common/Brand.h"
#include "platform/MessageChannel.h"

namespace kv {

// Builds a two-page stack. Page 0 asks for the country, and page 1 shows the licence with Accept
// and Decline, which end the dialog through accept() and reject(). Only CountryChosen moves from
// page 0 to page 1.
WelcomeDialog::WelcomeDialog(SetupUi& ui, const std::string& licence_text, const std::string& country) : ui_(ui) {
  setWindowTitle(QString::fromUtf8(GetBrand().GetSetupName()));
  auto* layout = new QVBoxLayout(this);
  pages_ = new QStackedWidget(this);
  layout->addWidget(pages_);

  auto* country_page = new QWidget(pages_);
  auto* country_layout = new QVBoxLayout(country_page);
  country_layout->addWidget(
      new QLabel(QStringLiteral("Dear Customer, please choose your country from the list."), country_page));
  countries_ = new QComboBox(country_page);
  for (const auto& row : CountryTable())
    countries_->addItem(QString::fromUtf8(row.name), QString::fromLatin1(row.code));
  // findData gives -1 when `country` is not in the table, so std::max falls back to the first row.
  countries_->setCurrentIndex(std::max(0, countries_->findData(QString::fromStdString(country))));
  country_layout->addWidget(countries_);
  auto* ok = new QPushButton(QStringLiteral("OK"), country_page);
  ok->setObjectName(QStringLiteral("countryOk"));
  country_layout->addWidget(ok);
  connect(ok, &QPushButton::clicked, this, &WelcomeDialog::CountryChosen);
  pages_->addWidget(country_page);

  auto* licence_page = new QWidget(pages_);
  auto* licence_layout = new QVBoxLayout(licence_page);
  licence_layout->addWidget(
      new QLabel(QStringLiteral("Please read the following service and license agreements."), licence_page));
  licence_ = new QTextEdit(licence_page);
  licence_->setReadOnly(true);
  licence_->setPlainText(QString::fromUtf8(licence_text.data(), static_cast<qsizetype>(licence_text.size())));
  licence_layout->addWidget(licence_);
  auto* buttons = new QDialogButtonBox(licence_page);
  auto* accept = buttons->addButton(QStringLiteral("I &Accept"), QDialogButtonBox::AcceptRole);
  accept->setObjectName(QStringLiteral("accept"));
  auto* decline = buttons->addButton(QStringLiteral("&Decline"), QDialogButtonBox::RejectRole);
  decline->setObjectName(QStringLiteral("decline"));
  // Accept and Decline close the whole dialog; ShowWelcome reads Country() only after an accepted
  // exec().
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  licence_layout->addWidget(buttons);
  pages_->addWidget(licence_page);
}

void WelcomeDialog::CountryChosen() {
  // An empty list or the "XX" row counts as no choice: the warning shows and the page stays on the
  // country list.
  if (countries_->currentIndex() < 0 || countries_->currentData().toString() == QStringLiteral("XX")) {
    ui_.MessageBox(kMsgSelectCountry, SetupMessageText(kMsgSelectCountry), GetBrand().GetSetupName(),
                   kMbOk | kMbIconWarning);
    return;
  }
  pages_->setCurrentIndex(1);
}

int WelcomeDialog::Page() const { return pages_->currentIndex(); }
QComboBox* WelcomeDialog::Countries() const { return countries_; }
std::string WelcomeDialog::Country() const {
  const std::string code = countries_->currentData().toString().toStdString();
  // The "XX" row comes back as an empty string.
  return code == "XX" ? std::string() : code;
}
QString WelcomeDialog::LicenceText() const { return licence_->toPlainText(); }

ProgressDialog::ProgressDialog(size_t file_count, std::function<void(SetupProgress&)> job)
    : job_(std::move(job)) {
  setWindowTitle(QString::fromUtf8(GetBrand().GetSetupName()));
  auto* layout = new QVBoxLayout(this);
  text_ = new QLabel(QStringLiteral("Please wait..."), this);
  bar_ = new QProgressBar(this);
  // With no file count the bar keeps Qt's default range of 0 to 100.
  if (file_count > 0) bar_->setRange(0, static_cast<int>(file_count));
  bar_->setValue(0);
  layout->addWidget(text_);
  layout->addWidget(bar_);
  // Command 100: the run starts once the dialog is up.
  QMetaObject::invokeMethod(this, &ProgressDialog::OnStart, Qt::QueuedConnection);
}

// The run goes on on this thread: each change is drawn before it goes on.
void ProgressDialog::SetText(const std::string& text) {
  text_->setText(QString::fromStdString(text));
  QCoreApplication::processEvents();
}
void ProgressDialog::Step() {
  bar_->setValue(bar_->value() + 1);
  QCoreApplication::processEvents();
}
// Command 101: the dialog ends with result 1.
void ProgressDialog::Finish() {
  // Queued, so a Finish called from inside the job closes the dialog only once control is back in
  // exec's event loop. The dialog stays open until Finish runs.
  QMetaObject::invokeMethod(this, [this] { done(1); }, Qt::QueuedConnection);
}
void ProgressDialog::OnStart() {
  // With no job there is nothing to wait for, so the dialog finishes at once.
  if (!job_) {
    Finish();
    return;
  }
  QCoreApplication::processEvents();  // the dialog is drawn before the work starts
  // The job runs inside this call on the GUI thread; SetText and Step keep the window live by
  // processing events themselves.
  job_(*this);
}
QProgressBar* ProgressDialog::Bar() const { return bar_; }
QLabel* ProgressDialog::Text() const { return text_; }

namespace {

class QtSetupUi : public SetupUi {
 public:
  bool Unattended() const override { return false; }
  PromptAnswer MessageBox(int id, const std::string& text, const std::string& caption, uint32_t style) override {
    // SetupPrompt turns the setup id into a prompt id before QtPromptService shows the question.
    return prompts_.Ask(SetupPrompt(id, text, caption, style));
  }
  bool ShowWelcome(const std::string& licence_text, std::string& country) override {
    WelcomeDialog dialog(*this, licence_text, country);
    // show, raise and activateWindow bring the dialog to the front before exec blocks in its own
    // event loop.
    dialog.show();
    dialog.raise();
    dialog.activateWindow();
    // Declining or closing the window returns false and leaves `country` unchanged.
    if (dialog.exec() != QDialog::Accepted) return false;
    country = dialog.Country();
    return true;
  }
  std::optional<std::string> BrowseFolder(const std::string& start) override {
    QString chosen = QFileDialog::getExistingDirectory(nullptr, QStringLiteral("Please select the folder for installation"),
                                                       QString::fromStdString(start));
    // The file dialog returns an empty string on Cancel, which becomes no choice.
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.toStdString();
  }
  void RunWithProgress(size_t file_count, const std::function<void(SetupProgress&)>& job) override {
    // exec returns once the job has called Finish; its result is not read.
    ProgressDialog dialog(file_count, job);
    dialog.exec();
  }
  void WatchWindow(MessageWindow& window) override {
    // Replacing notifier_ drops the watch on any earlier window. `window` is captured by
    // reference, so it must outlive this object or the next WatchWindow call.
    notifier_ = std::make_unique<QSocketNotifier>(window.WaitFd(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [&window] {
      // A zero timeout handles only what is already waiting, so the Qt event loop is not held up.
      window.Pump(std::chrono::milliseconds(0));
    });
  }
  // Handles pending Qt events for at most 50 ms, then returns.
  void Pump() override { QCoreApplication::processEvents(QEventLoop::AllEvents, 50); }
  void Raise() override {
    // Only the currently active modal dialog is raised; with none open nothing happens.
    if (QWidget* w = QApplication::activeModalWidget()) {
      w->raise();
      w->activateWindow();
    }
  }

 private:
  QtPromptService prompts_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

std::unique_ptr<SetupUi> CreateQtSetupUi() { return std::make_unique<QtSetupUi>(); }

}  // namespace kv
