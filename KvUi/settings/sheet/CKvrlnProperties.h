#pragma once
// The settings property sheet: a modeless window with one tab per feature, its "&Ok",
// "&Cancel" and "&Help" buttons, the command menu on a right click and context help
// on F1. Created once by the program and kept; it shows the pages the features allow.
#include <QDialog>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "KvUi/settings/CModel.h"
#include "KvUi/settings/sheet/ISheetHost.h"
#include "KvUi/settings/sheet/IToolsScanner.h"
#include "KvUi/shell/UiPorts.h"

class QLabel;
class QMenu;
class QPushButton;
class QTabWidget;

namespace kv {

class CCustomPage;
class OwnerDrawStyle;

// Pages that other parts of the program provide (parental control 179, the scanner
// 191); each maker is called once by the sheet's constructor. Without one, a placeholder.
struct SheetExtraPages {
  std::function<CCustomPage*(QWidget* parent)> parentalControl;
  std::function<CCustomPage*(QWidget* parent)> antiSpyware;
  IToolsScanner* scanner = nullptr;
};

class CKvrlnProperties : public QDialog, public ISettingsSheet {
 public:
  // The sheet's buttons.
  enum Button : int { kOkButton = 101, kCancelButton = 102, kHelpButton = 103 };

  CKvrlnProperties(ISheetHost& host, CModel& model, SheetExtraPages extra = {}, QWidget* parent = nullptr);
  ~CKvrlnProperties() override;

  // Shows the feature pages (features) or the status page alone (no features), then
  // makes Acceleration (or Status) the active page.
  void ShowPages(bool features);
  // Every page, with tool tips as asked.
  void ShowAllPages(bool tips);
  void ShowToolTips(bool on);
  bool ToolTipsOn() const { return tips_; }

  // ISettingsSheet: how the application opens and closes the sheet.
  void Show(SheetShow how) override;
  void ShowFeaturePages() override;
  void DestroyWindow() override;
  bool IsModal() const override;

  // The button actions.
  void OnOk();
  void OnCancel();
  void OnHelp();
  // The command menu (131) at a position; its items are posted to the main window.
  void ShowMenu(const QPoint& globalPos);

  // For tests and screenshots.
  std::vector<int> ShownPages() const;
  int ActivePageId() const;
  void SetActivePage(int pageId);
  CCustomPage* Page(int pageId) const;
  QMenu* menu() const { return menu_.get(); }
  QTabWidget* tabs() const { return tabs_; }

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void reject() override { OnCancel(); }

 private:
  void SetPages(const std::vector<int>& pages, int active);
  void HideSheet();
  void ActivateCurrent();

  ISheetHost& host_;
  CModel& model_;
  std::unique_ptr<OwnerDrawStyle> style_;  // outlives the widgets that use it
  QTabWidget* tabs_;
  QLabel* static_;
  std::map<int, CCustomPage*> pages_;
  std::unique_ptr<QMenu> menu_;
  bool tips_ = true;
  bool features_ = true;
};

}  // namespace kv
