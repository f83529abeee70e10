#pragma once
// The bases of every page of the settings sheet and of the setup wizard. CCustomPage
// makes the page's controls, each named "c<id>" after its control id, and binds each to
// a value of the page's presenter: a change in a control goes to the presenter and
// every control is then shown again from it, with the page's enabling rules. The skin
// is painted behind the page. CModelPage adds the binding to the settings model.
#include <QWizardPage>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "KvUi/settings/CModel.h"
#include "KvUi/settings/sheet/PagePresenters.h"

class QBoxLayout;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kv {

class CCustomPage : public QWizardPage {
 public:
  CCustomPage(int templateId, const std::string& caption, QWidget* parent = nullptr);

  int TemplateId() const { return templateId_; }
  QString Caption() const { return title(); }
  // The name of a control's widget.
  static QString ControlName(int id) { return QStringLiteral("c%1").arg(id); }
  // A control of this page by its id.
  template <typename T>
  T* Control(int id) const {
    return findChild<T*>(ControlName(id));
  }

  // The sheet's calls: the page is shown (the first time it reads its values), the
  // user confirmed the sheet, the sheet is opened again (values are read afresh when
  // the page is next shown).
  void Activate();
  virtual void Confirm() {}
  // The sheet was hidden (closed with either button, or its window destroyed).
  virtual void OnSheetHidden() {}
  void MarkStale() { loaded_ = false; }
  bool IsLoaded() const { return loaded_; }

 protected:
  // Reads the presenter's values from the model.
  virtual void Load() {}

  // Controls bound to presenter values (a null layout leaves the placing to the page).
  QCheckBox* BindCheck(QBoxLayout* layout, int id, const char* text, bool& value);
  // A radio group: the buttons in order; `get` the chosen index, `set` a new choice.
  void BindRadios(QBoxLayout* layout, std::initializer_list<std::pair<int, const char*>> buttons,
                  std::function<int()> get, std::function<void(int)> set);
  void BindRadios(QBoxLayout* layout, std::initializer_list<std::pair<int, const char*>> buttons, int& value);
  // The banner aggressiveness: radio buttons 1042-1044 in one group (1007), enabled
  // while `enabled` says so.
  void AddAggressivenessControls(QBoxLayout* layout, AggressivenessChoice& choice, std::function<bool()> enabled);
  QLabel* AddText(QBoxLayout* layout, int id, const QString& text);
  QPushButton* AddButton(QBoxLayout* layout, int id, const char* text, std::function<void()> clicked);
  // A rule run after the controls were shown again (enabling, visibility).
  void AddRule(std::function<void()> rule) { rules_.push_back(std::move(rule)); }
  // Shows every bound control from the presenter and runs the rules.
  void ToControls();
  // Paints the skin behind the page and its controls; called once the controls exist.
  void ApplySkin();

  QVBoxLayout* layout_;

 private:
  int templateId_;
  bool loaded_ = false;
  bool syncing_ = false;
  std::vector<std::function<void()>> refreshers_;
  std::vector<std::function<void()>> rules_;
};

// A page bound to the model: registered with it while the page lives, refreshed by it
// when another page changed the values.
class CModelPage : public CCustomPage, public IModelPage {
 public:
  CModelPage(int templateId, const std::string& caption, CModel& model, QWidget* parent = nullptr);
  ~CModelPage() override;

  void Confirm() override;
  void RefreshFromModel() override;
  bool HasWindow() const override { return IsLoaded(); }
  void SetStatusText(const std::string& text) override;

  ModelPagePresenter& presenter() { return presenter_; }

 protected:
  void Load() override { presenter_.Load(); }

  CModel& model_;
  ModelPagePresenter presenter_;
};

}  // namespace kv
