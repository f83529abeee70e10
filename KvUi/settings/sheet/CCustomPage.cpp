/*
 * Builds the shared machinery of setup and settings pages. Each Bind or Add helper creates a
 * widget named after its control id. Bound controls also register a refresher that copies the
 * presenter value into the widget. A user change writes the value through, then ToControls replays
 * all refreshers and rules, and syncing_ stops the signals those refreshers fire from writing
 * back. Activate loads a page once until MarkStale; CModelPage stays registered with the model for
 * its lifetime and forwards Confirm and refreshes to its presenter only once loaded.
 */
#include "KvUi/settings/sheet/CCustomPage.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "KvUi/shell/SkinPainter.h"

namespace kv {
namespace {

// The pages' skin: a pale wash, lighter at the top.
const QPixmap& SkinPicture() {
  // Built once on first use: a 64 by 256 vertical gradient from the light top colour to the darker
  // one at the bottom.
  static const QPixmap picture = [] {
    QPixmap p(64, 256);
    QPainter painter(&p);
    QLinearGradient g(0, 0, 0, 256);
    g.setColorAt(0, QColor(252, 250, 255));
    g.setColorAt(1, QColor(232, 228, 245));
    painter.fillRect(p.rect(), g);
    return p;
  }();
  return picture;
}

}  // namespace

CCustomPage::CCustomPage(int templateId, const std::string& caption, QWidget* parent)
    : QWizardPage(parent), layout_(new QVBoxLayout(this)), templateId_(templateId) {
  setObjectName(QStringLiteral("page%1").arg(templateId));
  setTitle(QString::fromStdString(caption));
}

void CCustomPage::Activate() {
  // Load and the first display happen once; MarkStale resets loaded_ so the next Activate reads
  // again.
  if (loaded_) return;
  loaded_ = true;
  Load();
  ToControls();
}


void CCustomPage::ToControls() {
  // While syncing_ is set, the setChecked calls below fire signals that the bound handlers ignore,
  // so values are not written back in a loop.
  syncing_ = true;
  for (auto& refresh : refreshers_) refresh();
  // Rules run after all refreshers, so enabling and visibility see every control's new state.
  for (auto& rule : rules_) rule();
  syncing_ = false;
}

QCheckBox* CCustomPage::BindCheck(QBoxLayout* layout, int id, const char* text, bool& value) {
  auto* box = new QCheckBox(QString::fromUtf8(text), this);
  box->setObjectName(ControlName(id));
  if (layout) layout->addWidget(box);
  // The value is captured by reference, so it must outlive the page.
  refreshers_.push_back([box, &value] { box->setChecked(value); });
  connect(box, &QCheckBox::toggled, this, [this, &value](bool on) {
    if (syncing_) return;
    value = on;
    // Redisplaying after a click lets rules and dependent controls follow the new value.
    ToControls();
  });
  return box;
}

void CCustomPage::BindRadios(QBoxLayout* layout, std::initializer_list<std::pair<int, const char*>> buttons,
                             std::function<int()> get, std::function<void(int)> set) {
  auto* group = new QButtonGroup(this);
  int index = 0;
  for (const auto& [id, text] : buttons) {
    auto* radio = new QRadioButton(QString::fromUtf8(text), this);
    radio->setObjectName(ControlName(id));
    // Button ids are positions 0, 1, 2 and not control ids, so get and set work with indexes.
    group->addButton(radio, index++);
    layout->addWidget(radio);
  }
  refreshers_.push_back([group, get] {
    // An index with no button leaves the group as it is.
    if (QAbstractButton* b = group->button(get())) b->setChecked(true);
  });
  connect(group, &QButtonGroup::idToggled, this, [this, set](int id, bool on) {
    // A switch fires for the button turning off as well; only the one turning on is passed to set.
    if (syncing_ || !on) return;
    set(id);
    ToControls();
  });
}

void CCustomPage::BindRadios(QBoxLayout* layout, std::initializer_list<std::pair<int, const char*>> buttons,
                             int& value) {
  BindRadios(layout, buttons, [&value] { return value; }, [&value](int v) { value = v; });
}

QLabel* CCustomPage::AddText(QBoxLayout* layout, int id, const QString& text) {
  auto* label = new QLabel(text, this);
  label->setObjectName(ControlName(id));
  label->setWordWrap(true);
  layout->addWidget(label);
  return label;
}

QPushButton* CCustomPage::AddButton(QBoxLayout* layout, int id, const char* text, std::function<void()> clicked) {
  auto* button = new QPushButton(QString::fromUtf8(text), this);
  button->setObjectName(ControlName(id));
  layout->addWidget(button);
  // The callback is moved into the lambda, so the button keeps its own copy.
  connect(button, &QPushButton::clicked, this, [clicked = std::move(clicked)] { clicked(); });
  return button;
}

void CCustomPage::AddAggressivenessControls(QBoxLayout* layout, AggressivenessChoice& choice,
                                            std::function<bool()> enabled) {
  auto* group = new QGroupBox(QStringLiteral("Aggressiveness"), this);
  group->setObjectName(ControlName(1007));
  auto* radios = new QHBoxLayout(group);
  layout->addWidget(group);
  // Minimum, Normal and Maximum map to levels 0, 1 and 2 through the button positions.
  BindRadios(radios, {{1042, "Minimum"}, {1043, "Normal"}, {1044, "Maximum"}}, [&choice] { return choice.level; },
             [&choice](int level) { choice.ChooseLevel(level); });
  // The group's enabling is re-evaluated on every ToControls.
  AddRule([group, enabled = std::move(enabled)] { group->setEnabled(enabled()); });
}

void CCustomPage::ApplySkin() { SkinPainter::Apply(this, SkinPicture()); }

// ---------------------------------------------------------------------------------

CModelPage::CModelPage(int templateId, const std::string& caption, CModel& model, QWidget* parent)
    : CCustomPage(templateId, caption, parent), model_(model), presenter_(model) {
  // Registration pairs with RemovePage in the destructor, so the model never keeps a destroyed
  // page.
  model_.AddPage(this);
}

CModelPage::~CModelPage() { model_.RemovePage(this); }

void CModelPage::Confirm() {
  // A page never shown has nothing to confirm, and the model's values stay as they were.
  if (IsLoaded()) presenter_.Confirm(this);
}

void CModelPage::RefreshFromModel() {
  // Unloaded pages skip the refresh and read fresh values on their first Activate instead.
  if (!IsLoaded()) return;
  presenter_.Load();
  ToControls();
}

void CModelPage::SetStatusText(const std::string& text) {
  // Pages without control 1035 ignore the text.
  if (auto* label = Control<QLabel>(1035)) label->setText(QString::fromStdString(text));
}

}  // namespace kv
