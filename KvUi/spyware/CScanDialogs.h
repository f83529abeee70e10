#pragma once
// The scan's result dialogs (Qt Widgets) over their presenters: the report (196) and
// the scan-and-remove dialog (192); and IScanDialogs on them. Controls are named
// "c<id>" after their control ids.
#include <QDialog>

#include "KvUi/shell/CResizingDialog.h"

#include "KvUi/spyware/CSpywareScanner.h"
#include "KvUi/spyware/ScanPresenters.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTreeWidget;

namespace kv {

class CScanReportDlg : public QDialog {
 public:
  explicit CScanReportDlg(const ScanReportPresenter& report, QWidget* parent = nullptr);
};

// "Scan And Remove" (dialog 192): the user may resize it; the list grows with it, the
// buttons keep to the bottom and right edges, and its size is kept for the user.
class CScanRemoveDlg : public CResizingDialog {
 public:
  static constexpr int kTemplateId = 192;
  explicit CScanRemoveDlg(ScanRemovePresenter& presenter, QWidget* parent = nullptr);

  // The action button (1002): ticks and the box go to the presenter first.
  void OnAction();

 private:
  void Fill();

  ScanRemovePresenter& presenter_;
  QTreeWidget* list_;
  QPushButton* action_;
  QCheckBox* complete_;
  QLabel* rights_;
};

class QtScanDialogs : public IScanDialogs {
 public:
  void ShowReport(const ScanReportPresenter& report) override;
  void RunRemoveDialog(ScanRemovePresenter& presenter) override;
};

}  // namespace kv
