/*
 * Builds the two scan dialogs from their presenters and shows them modally. The report dialog is
 * filled once. The remove dialog fills its list from the presenter and sends the user's ticks and
 * the complete box back before each action. It then refills, so the list and buttons show the
 * presenter's new state.
 */
#include "KvUi/spyware/CScanDialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "KvUi/shell/ResourceStrings.h"

namespace kv {

namespace {

QString Text(const std::string& s) { return QString::fromStdString(s); }
// Object names follow control ids: Name(1204) is "c1204".
QString Name(int id) { return QStringLiteral("c%1").arg(id); }

}  // namespace

CScanReportDlg::CScanReportDlg(const ScanReportPresenter& report, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Scan Report"));
  auto* layout = new QVBoxLayout(this);
  auto* verdict = new QLabel(Text(report.VerdictText()), this);
  verdict->setObjectName(Name(1204));
  QPalette palette = verdict->palette();
  uint32_t rgb = report.VerdictColor();
  // The verdict colour is packed as 0xRRGGBB, so 0xFF8000 gives red 255, green 128 and blue 0.
  palette.setColor(QPalette::WindowText, QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF));
  verdict->setPalette(palette);
  verdict->setAttribute(Qt::WA_TranslucentBackground);
  QFont font = verdict->font();
  font.setBold(true);
  font.setPointSize(font.pointSize() + 4);
  verdict->setFont(font);
  layout->addWidget(verdict);
  auto* form = new QFormLayout;
  for (const auto& [id, value] : report.Fields()) {
    auto* field = new QLabel(Text(value), this);
    field->setObjectName(Name(id));
    // Each field's label comes from the presenter by id, and the value label is named after the
    // same id.
    form->addRow(Text(ScanReportPresenter::FieldLabel(id)), field);
  }
  layout->addLayout(form);
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(Name(1));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(ok, 0, Qt::AlignRight);
}

CScanRemoveDlg::CScanRemoveDlg(ScanRemovePresenter& presenter, QWidget* parent)
    : CResizingDialog(kTemplateId, parent), presenter_(presenter) {
  setWindowTitle(QStringLiteral("Scan And Remove "));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("The following entries were found:"), this));
  list_ = new QTreeWidget(this);
  list_->setObjectName(Name(1000));
  list_->setRootIsDecorated(false);
  list_->setColumnCount(5);
  // Column 0 carries only the check box; the other headers come from resource strings.
  list_->setHeaderLabels({QString(), Text(LoadResString(122)), Text(LoadResString(123)), Text(LoadResString(124)),
                          Text(LoadResString(125))});
  const int widths[] = {20, 100, 200, 70, 400};
  for (int c = 0; c < 5; ++c) list_->setColumnWidth(c, widths[c]);
  layout->addWidget(list_, 1);
  rights_ = new QLabel(Text(LoadResString(138)), this);
  rights_->setObjectName(QStringLiteral("rightsWarning"));
  rights_->setWordWrap(true);
  layout->addWidget(rights_);
  auto* buttons = new QHBoxLayout;
  complete_ = new QCheckBox(QStringLiteral("Remove completely (no undo)"), this);
  complete_->setObjectName(Name(1192));
  buttons->addWidget(complete_);
  buttons->addStretch();
  action_ = new QPushButton(Text(presenter_.ActionText()), this);
  action_->setObjectName(Name(1002));
  connect(action_, &QPushButton::clicked, this, &CScanRemoveDlg::OnAction);
  buttons->addWidget(action_);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(Name(2));
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(close);
  layout->addLayout(buttons);
  resize(820, 420);
  // Fill runs last, after every control exists, because it sets the state of the action button,
  // the box and the warning.
  Fill();
}

void CScanRemoveDlg::Fill() {
  list_->clear();
  if (presenter_.HasRows()) {
    auto rows = presenter_.Rows();
    for (size_t i = 0; i < rows.size(); ++i) {
      auto* item = new QTreeWidgetItem(list_, {QString(), Text(rows[i].type), Text(rows[i].name),
                                               Text(rows[i].scope), Text(rows[i].path)});
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      // Row i of the list is presenter row i, which OnAction relies on when it sends the ticks
      // back.
      item->setCheckState(0, presenter_.IsChecked(i) ? Qt::Checked : Qt::Unchecked);
    }
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  } else {
    // With no rows, a single placeholder item that is not checkable shows the presenter's empty
    // text.
    new QTreeWidgetItem(list_, {QString(), QString(), Text(presenter_.EmptyText())});
  }
  action_->setEnabled(presenter_.ActionEnabled());
  complete_->setVisible(presenter_.CompleteVisible());
  complete_->setEnabled(presenter_.CompleteEnabled());
  rights_->setVisible(presenter_.ShowsRightsWarning());
}

void CScanRemoveDlg::OnAction() {
  // Ticks are sent only when real rows are shown, so the placeholder item is never taken for row
  // 0.
  if (presenter_.HasRows())
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
      presenter_.SetChecked(static_cast<size_t>(i), list_->topLevelItem(i)->checkState(0) == Qt::Checked);
  presenter_.complete = complete_->isChecked();
  // The wait cursor covers the action; Fill afterwards drops the old items and rebuilds them from
  // the presenter.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  presenter_.OnAction();
  QApplication::restoreOverrideCursor();
  Fill();
}

void QtScanDialogs::ShowReport(const ScanReportPresenter& report) {
  // The dialog lives on the stack and holds the presenter by reference while exec runs.
  CScanReportDlg dialog(report);
  dialog.exec();
}

void QtScanDialogs::RunRemoveDialog(ScanRemovePresenter& presenter) {
  CScanRemoveDlg dialog(presenter);
  dialog.exec();
}

}  // namespace kv
