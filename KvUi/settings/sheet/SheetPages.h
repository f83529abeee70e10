#pragma once
// The pages of the settings sheet. Each is a thin widget over its presenter.
#include "KvUi/settings/sheet/CCustomPage.h"
#include "KvUi/settings/sheet/IToolsScanner.h"

class QLabel;
class QPushButton;

namespace kv {

// "Status" (104): a view of the model, refreshed with the status views.
class CStatusPage : public CCustomPage, public IModelView {
 public:
  CStatusPage(CModel& model, QWidget* parent = nullptr);
  ~CStatusPage() override;
  int GetTemplateId() const override { return kStatusPageId; }
  void Refresh() override;

 protected:
  void Load() override { presenter_.Load(); }

 private:
  CModel& model_;
  StatusPresenter presenter_;
  QLabel* popupsLabel_;
  QLabel* popupsCount_;
};

// "Acceleration" (103), and as CSettingsBBPage its variant "Settings" (145) with the
// two ad boxes, which the template keeps hidden.
class CSettingsPage : public CModelPage {
 public:
  explicit CSettingsPage(CModel& model, QWidget* parent = nullptr)
      : CSettingsPage(kSettingsPageId, "Acceleration", model, parent) {}

 protected:
  CSettingsPage(int templateId, const std::string& caption, CModel& model, QWidget* parent);
};

class CSettingsBBPage : public CSettingsPage {
 public:
  explicit CSettingsBBPage(CModel& model, QWidget* parent = nullptr);
};

// "Connection type" (140); the wizard's connection page (142) is built on it.
class CConTypePage : public CCustomPage {
 public:
  explicit CConTypePage(CModel& model, QWidget* parent = nullptr)
      : CConTypePage(kConTypePageId, "Connection type", model, parent) {}
  void Confirm() override;
  ConTypePresenter& presenter() { return presenter_; }

 protected:
  CConTypePage(int templateId, const std::string& caption, CModel& model, QWidget* parent);
  void Load() override { presenter_.Load(); }
  ConTypePresenter presenter_;
};

// "Ad Blocker" (141): also the view that shows the suppressed pop-ups (1057, in green).
class CPlusPage : public CCustomPage, public IModelView {
 public:
  explicit CPlusPage(CModel& model, QWidget* parent = nullptr);
  ~CPlusPage() override;
  void Confirm() override;
  int GetTemplateId() const override { return kAdBlockPageId; }
  void Refresh() override;
  AdBlockPresenter& presenter() { return presenter_; }

 protected:
  void Load() override;

 private:
  CModel& model_;
  AdBlockPresenter presenter_;
  QLabel* popups_;
};

// "Advanced" (174): the shown boxes stand one under the other.
class CAdvPage : public CCustomPage {
 public:
  explicit CAdvPage(CModel& model, QWidget* parent = nullptr);
  void Confirm() override;
  AdvancedPresenter& presenter() { return presenter_; }

 protected:
  void Load() override { presenter_.Load(); }
  void showEvent(QShowEvent* event) override;

 private:
  void LayOut();
  AdvancedPresenter presenter_;
};

// "Tools" (193). The scanner may be null: its three buttons are then off.
class CPrivacyPage : public CCustomPage {
 public:
  CPrivacyPage(CModel& model, IToolsScanner* scanner, QWidget* parent = nullptr);
  void Confirm() override;
  PrivacyPresenter& presenter() { return presenter_; }

 protected:
  void Load() override { presenter_.Load(); }

 private:
  PrivacyPresenter presenter_;
  IToolsScanner* scanner_;
};

// A tab whose page another part of the program provides; it says so until then.
class CPlaceholderPage : public CCustomPage {
 public:
  CPlaceholderPage(int templateId, const std::string& caption, QWidget* parent = nullptr);
};

}  // namespace kv
