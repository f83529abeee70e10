/*
 * Builds the upgrade offer: text, a Yes button, a No button beside a list of delays, and a
 * progress bar that stays hidden until a download starts. The first Yes calls start_download,
 * shows the bar and disables Yes and the list; once SetDownloadFinished(true) has been called, the
 * next Yes accepts the dialog and calls run_update. No, its later "Cancel download" text, Escape
 * and closing the window all go through OnNo, which rejects and passes the list's index to remind.
 * closed_ makes every click after the first closing one do nothing.
 */
#include "KvUi/shell/CUpgradeDlg.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>

#include "KvUi/shell/QtTray.h"
#include "common/Brand.h"

namespace kv {

CUpgradeDlg::CUpgradeDlg(Callbacks callbacks, QWidget* parent) : QDialog(parent), callbacks_(std::move(callbacks)) {
  setObjectName("upgrade-176");
  setWindowTitle(GetBrand().GetProductName());
  setWindowIcon(QtTray::Image(0));
  auto* grid = new QGridLayout(this);
  text_ = new QLabel("The new version is available.\n Would you like to upgrade?", this);
  yes_ = new QPushButton("Yes, download upgrade now.", this);
  no_ = new QPushButton("No, remaind me in ", this);
  combo_ = new QComboBox(this);
  // The order matches ReminderDays' table: index 3, "1 week", gives 7 days.
  combo_->addItems({"1 day", "2 days", "3 days", "1 week", "2 weeks", "1 month", "3 months"});
  progress_ = new QProgressBar(this);
  progress_->setRange(0, 100);
  progress_->hide();
  grid->addWidget(text_, 0, 0, 1, 2);
  grid->addWidget(yes_, 1, 0, 1, 2);
  grid->addWidget(no_, 2, 0);
  grid->addWidget(combo_, 2, 1);
  grid->addWidget(progress_, 3, 0, 1, 2);
  connect(yes_, &QPushButton::clicked, this, [this] { OnYes(); });
  connect(no_, &QPushButton::clicked, this, [this] { OnNo(); });
}

CUpgradeDlg::~CUpgradeDlg() = default;

void CUpgradeDlg::Open() {
  progress_->setValue(0);
  combo_->setCurrentIndex(0);
  adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  show();
  raise();
  activateWindow();
}

void CUpgradeDlg::SetProgress(int percent) {
  progress_->setValue(percent);
  raise();
}

void CUpgradeDlg::OnYes() {
  if (closed_) return;
  if (finished_) {
    closed_ = true;
    accept();
    if (callbacks_.run_update) callbacks_.run_update();
    return;
  }
  // A second Yes during a download is ignored; only SetDownloadFinished(true) changes what Yes
  // does.
  if (downloading_) return;
  downloading_ = true;
  progress_->show();
  if (callbacks_.start_download) callbacks_.start_download();
  yes_->setEnabled(false);
  combo_->setEnabled(false);
  no_->setText("Cancel download");
  text_->setText("Please wait...");
}

void CUpgradeDlg::OnNo() {
  if (closed_) return;
  closed_ = true;
  // The index is read before the dialog closes and handed to the callback, which can map it with
  // ReminderDays.
  const int choice = combo_->currentIndex();
  QDialog::reject();
  if (callbacks_.remind) callbacks_.remind(choice);
}

// Escape and the window's close button take the remind path with the chosen delay.
void CUpgradeDlg::reject() { OnNo(); }

int CUpgradeDlg::ReminderDays(int choice) {
  static constexpr int kDays[] = {1, 2, 3, 7, 14, 30, 91};
  // Any index outside 0..6, such as -1 for no selection, gives 1 day.
  return choice >= 0 && choice < 7 ? kDays[choice] : 1;
}

}  // namespace kv
