#pragma once
// The "Anti Spyware" page (191) of the settings sheet, over the scanner's logic: "Scan
// Now", "Undo Last", the three options and the programs the provider deactivated in
// this session. The page stops the periodic scan when it goes.
#include "KvUi/settings/sheet/CCustomPage.h"
#include "KvUi/spyware/CSpywareScanner.h"

class QLabel;
class QPushButton;
class QTreeWidget;

namespace kv {

class CSpywarePage : public CCustomPage {
 public:
  CSpywarePage(CSpywareScanner& scanner, QWidget* parent = nullptr);
  ~CSpywarePage() override;

  void Confirm() override;
  CSpywareScanner::PageOptions& options() { return options_; }
  // Fills the list of deactivated programs again.
  void FillKillList();

 protected:
  void Load() override;

 private:
  void GuardActivation(QCheckBox* box, bool& value);

  CSpywareScanner& scanner_;
  CSpywareScanner::PageOptions options_;
  QTreeWidget* list_;
  QLabel* listLabel_;
  QPushButton* undo_;
};

}  // namespace kv
