#pragma once
// The parental-control dialogs in Qt Widgets: the page of the settings sheet (179), the
// password prompt, the settings dialog with its General and Password pages, the
// add-site and copy-settings dialogs. Each is a thin widget over its presenter.
#include <QDialog>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KvUi/settings/pcontrol/ParentalPresenters.h"
#include "KvUi/settings/sheet/CCustomPage.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTreeWidget;

class QDialogButtonBox;

namespace kv {

// The OK and Cancel buttons of the parental-control dialogs, wired to accept and
// reject, each with its keyboard letter.
QDialogButtonBox* OkCancel(QDialog* dialog);

// The password prompt (187).
class CParentalControlPwd : public QDialog {
 public:
  explicit CParentalControlPwd(QWidget* parent = nullptr);
  // True when the user entered the password whose digest is `storedDigest`.
  static bool Ask(const std::string& storedDigest, QWidget* parent = nullptr);
  QLineEdit* edit() const { return edit_; }

 private:
  QLineEdit* edit_;
};

// "Add entry" (183): the normalised host and whether it is a domain.
class CParentalControlAddSite : public QDialog {
 public:
  explicit CParentalControlAddSite(QWidget* parent = nullptr);
  void accept() override;
  std::string host() const { return host_; }
  bool domain() const;
  QLineEdit* edit() const { return edit_; }

 private:
  QLineEdit* edit_;
  QRadioButton* domain_;
  std::string host_;
};

// "Copy settings" (194).
class CParentalControlSelUserDlg : public QDialog {
 public:
  CParentalControlSelUserDlg(const std::vector<std::string>& names, const std::string& shownName, QWidget* parent = nullptr);
  std::optional<std::string> chosen() const;
  QListWidget* list() const { return list_; }

 private:
  QListWidget* list_;
};

// The General page (182).
class CParentalControlSettingsDlgGeneral : public QWidget {
 public:
  CParentalControlSettingsDlgGeneral(ParentalGeneralPresenter& presenter, QWidget* parent = nullptr);
  void Refresh();
  // The dialogs it opens (replaced by tests).
  std::function<std::optional<std::pair<std::string, bool>>()> askSite;
  std::function<std::optional<std::string>(const std::vector<std::string>&, const std::string&)> askUser;

 private:
  ParentalGeneralPresenter& p_;
  QRadioButton* all_;
  QRadioButton* selected_;
  QListWidget* users_;
  QTreeWidget* sites_;
  QRadioButton* allowed_;
  QRadioButton* blocked_;
  QCheckBox* pics_;
  QPushButton* add_;
  QPushButton* remove_;
  QPushButton* copy_;
  QLabel* caption_;
  QLabel* status_;
  QLabel* name_;
  bool refreshing_ = false;
};

// The Password page (181).
class CParentalControlSettingsDlgPwd : public QWidget {
 public:
  CParentalControlSettingsDlgPwd(ParentalPasswordPresenter& presenter, QWidget* parent = nullptr);

 private:
  ParentalPasswordPresenter& p_;
  QLineEdit* first_;
  QLineEdit* second_;
};

// "Parental Control Settings" (180): the dialog on a working copy of the store's data.
class CParentalControlSettingsDlg : public QDialog {
 public:
  CParentalControlSettingsDlg(const PControlData& data, bool passwordOnly, QWidget* parent = nullptr);
  ~CParentalControlSettingsDlg() override;
  void accept() override;
  PControlData& copy() { return copy_; }
  CParentalControlSettingsDlgGeneral* general() const { return generalPage_; }
  QTabWidget* tabs() const { return tabs_; }

 private:
  PControlData copy_;
  ParentalGeneralPresenter general_;
  ParentalPasswordPresenter password_;
  QTabWidget* tabs_;
  CParentalControlSettingsDlgGeneral* generalPage_ = nullptr;
};

// The dialogs as the page opens them.
class QtParentalDialogs : public IParentalDialogs {
 public:
  explicit QtParentalDialogs(QWidget* parent = nullptr) : parent_(parent) {}
  bool AskPassword(const std::string& storedDigest) override { return CParentalControlPwd::Ask(storedDigest, parent_); }
  bool EditSettings(PControlData& copy, bool passwordOnly) override;

 private:
  QWidget* parent_;
};

// The "Parental Control" tab of the settings sheet (179).
class CParentalControlPage : public CCustomPage {
 public:
  CParentalControlPage(CPControlSettings& store, CModel& model, IParentalDialogs& dialogs, bool canEdit,
                       QWidget* parent = nullptr);
  void Confirm() override;
  void OnSheetHidden() override { presenter_.OnSheetHidden(); }
  ParentalPagePresenter& presenter() { return presenter_; }

 protected:
  void Load() override { presenter_.Load(); }

 private:
  ParentalPagePresenter presenter_;
};

}  // namespace kv
