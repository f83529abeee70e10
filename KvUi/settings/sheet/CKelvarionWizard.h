#pragma once
// The setup wizard that finishes an installation or repairs one: Welcome, Country (only
// when installing), Settings and Finish. Leaving the Settings page runs the installation
// or repair step with its progress bar; the Finish page shows what the step reported.
// Built on the caller's stack for one run.
#include <QWizard>

#include <functional>
#include <string>

#include "KvUi/settings/CModel.h"
#include "KvUi/settings/sheet/CCustomPage.h"
#include "KvUi/settings/sheet/IWizardSteps.h"
#include "KvUi/settings/sheet/SheetPages.h"
#include "KvUi/settings/sheet/WizardPresenter.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;

namespace kv {

// Welcome (106).
class CWelcomPage : public CCustomPage {
 public:
  CWelcomPage(const std::string& productName, QWidget* parent = nullptr);
};

// Country (172): the country and state lists; Next waits for a usable choice.
class CCountryPage : public CCustomPage {
 public:
  CCountryPage(WizardPresenter& wizard, QWidget* parent = nullptr);
  bool isComplete() const override { return wizard_.CountryNextEnabled(); }
  // Chooses list entries as the user would.
  void ChooseCountry(int index);
  void ChooseState(int index);

 private:
  WizardPresenter& wizard_;
  QLabel* countryText_;
  QComboBox* countries_;
  QLabel* stateText_;
  QComboBox* states_;
  std::string statesOf_ = "-";  // the country whose states the state box holds
};

// Settings (108): the model's page with the hidden progress bar.
class CWizSettinsPage : public CModelPage {
 public:
  CWizSettinsPage(CModel& model, QWidget* parent = nullptr);
  void ShowProgress(int range);
  void SetProgress(int position);
  QProgressBar* progress() const { return progress_; }

 private:
  QProgressBar* progress_;
  QLabel* wait_;
};

// Finish (143).
class CWizFinish : public CCustomPage {
 public:
  CWizFinish(WizardPresenter& wizard, QWidget* parent = nullptr);
  void initializePage() override;
  bool RestartChecked() const;

 private:
  WizardPresenter& wizard_;
  QLabel* status_;
  QLabel* result_;
  QLabel* hint_;
  QLabel* hint2_;
  QCheckBox* restart_;
};

// Connection (142): built with the wizard, never added to it.
class CWizConPage : public CConTypePage {
 public:
  explicit CWizConPage(CModel& model, QWidget* parent = nullptr);
};

class CKelvarionWizard : public QWizard, public IWizardProgress {
 public:
  // `steps` may be null: the finish then runs no step.
  CKelvarionWizard(IWizardSteps* steps, CModel& model, const std::string& productName, bool repairMode,
                   QWidget* parent = nullptr);
  ~CKelvarionWizard() override;

  // Runs the wizard modally (hidden, pressing its own buttons, when Silent is set or
  // Visible is not): 1 when it ended with Finish and Result is not 2, else 2.
  int Run();

  // The fields (Visible, Silent, FinishDone, RepairMode, RestartWanted, ShowHint,
  // Result, StatusText, ResultText) and the choices.
  WizardPresenter& state() { return state_; }
  // The help opener (default: the product's help file).
  void SetHelp(std::function<void(uint32_t)> help) { help_ = std::move(help); }
  // The template id of the page shown.
  int CurrentPageId() const;
  CCustomPage* PageById(int pageId) const;

  // IWizardProgress.
  void BeginProgress(int range) override;
  void SetProgress(int position) override;
  void SetStatusText(const std::string& text) override { state_.statusText = text; }
  void SetResult(const std::string& text, int status) override { state_.SetResult(text, status); }
  void SetRestartWanted(bool wanted) override { state_.restartWanted = wanted; }
  int GetConnectionType() const override;
  std::string GetCountry() const override { return state_.CountryCode(); }

 protected:
  bool validateCurrentPage() override;
  void done(int result) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void OnPageChanged();
  bool IsHidden() const { return state_.silent || !state_.visible; }

  WizardPresenter state_;
  IWizardSteps* steps_;
  CModel& model_;
  std::function<void(uint32_t)> help_;
  CWelcomPage* welcome_;
  CCountryPage* country_ = nullptr;
  CWizSettinsPage* settings_;
  CWizFinish* finish_;
  CWizConPage* connection_;
};

}  // namespace kv
