/*
 * Builds the Anti Spyware settings page from Qt widgets and passes its buttons and boxes to the
 * CSpywareScanner it holds by reference. The bound check boxes edit options_, which Load fills
 * from the scanner and Confirm hands back. A rule added to the base page enables "Undo Last" only
 * while a removed list exists, and dims the list label while the list is empty. Load also starts
 * the scanner's thread, and the destructor stops it.
 */
#include "KvUi/spyware/CSpywarePage.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "KvUi/shell/ResourceStrings.h"
#include "KvUi/settings/sheet/PagePresenters.h"

namespace kv {

namespace {
QString Text(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

CSpywarePage::CSpywarePage(CSpywareScanner& scanner, QWidget* parent)
    : CCustomPage(kAntiSpywarePageId, "Anti Spyware", parent), scanner_(scanner) {
  auto* scanGroup = new QGroupBox(QStringLiteral(" Scan and Remove "), this);
  scanGroup->setObjectName(ControlName(1209));
  auto* scanLayout = new QVBoxLayout(scanGroup);
  auto* buttons = new QHBoxLayout;
  // The scan runs only when CheckActive allows it. ToControls runs either way, so the controls
  // show the state after the click.
  AddButton(buttons, 1001, "Scan Now", [this] {
    if (scanner_.CheckActive()) scanner_.ScanAndShow(true, true, options_.saveLog);
    ToControls();
  });
  // The button is kept so the rule below can enable and disable it.
  undo_ = AddButton(buttons, 1003, "Undo Last", [this] {
    if (scanner_.CheckActive()) scanner_.ShowUndoList(true);
    ToControls();
  });
  buttons->addStretch();
  scanLayout->addLayout(buttons);
  // The periodic scan cannot be switched on while the scanner is not active.
  GuardActivation(BindCheck(scanLayout, 1174, "Scan periodically and notify when new spyware detected",
                            options_.periodic),
                  options_.periodic);
  BindCheck(scanLayout, 1198, "Save the scan log to a file", options_.saveLog);
  layout_->addWidget(scanGroup);

  auto* trapGroup = new QGroupBox(QStringLiteral(" Spyware Trap "), this);
  trapGroup->setObjectName(ControlName(1210));
  auto* trapLayout = new QVBoxLayout(trapGroup);
  GuardActivation(BindCheck(trapLayout, 1175, "Deactivate spyware when it tries to access the Internet",
                            options_.trap),
                  options_.trap);
  listLabel_ = AddText(trapLayout, 1195, QStringLiteral("Spyware deactivated in this session:"));
  list_ = new QTreeWidget(this);
  list_->setObjectName(ControlName(1000));
  list_->setRootIsDecorated(false);
  // Headers from resource strings 123, 126 and 125, in the column order FillKillList fills: name,
  // time, path.
  list_->setHeaderLabels({Text(LoadResString(123)), Text(LoadResString(126)), Text(LoadResString(125))});
  list_->setColumnWidth(0, 150);
  list_->setColumnWidth(1, 120);
  list_->setColumnWidth(2, 300);
  trapLayout->addWidget(list_);
  layout_->addWidget(trapGroup);
  AddRule([this] {
    undo_->setEnabled(scanner_.HasRemovedList(true));
    listLabel_->setEnabled(list_->topLevelItemCount() > 0);
  });
  ApplySkin();
}

CSpywarePage::~CSpywarePage() { scanner_.StopThread(); }

// value refers to a member of options_, which lives as long as the page and its connections. Only
// ticking is guarded. Clearing the box sends toggled(false) again, which returns at once.
void CSpywarePage::GuardActivation(QCheckBox* box, bool& value) {
  // Ticked while the product is not enabled: message 137, and the box is cleared.
  connect(box, &QCheckBox::toggled, this, [this, box, &value](bool on) {
    if (!on || scanner_.CheckActive()) return;
    value = false;
    box->setChecked(false);
  });
}

void CSpywarePage::Load() {
  // Options are read before the thread is started, so the thread sees what the page shows.
  options_ = scanner_.LoadOptions();
  scanner_.StartThreadIfNeeded();
  FillKillList();
}

void CSpywarePage::FillKillList() {
  list_->clear();
  for (const auto& row : scanner_.KillListRows())
    new QTreeWidgetItem(list_, {Text(row.name), Text(row.time), Text(row.path)});
}

void CSpywarePage::Confirm() {
  // A page that was never loaded does not overwrite the scanner's options with defaults.
  if (IsLoaded()) scanner_.ApplyOptions(options_);
}

}  // namespace kv
