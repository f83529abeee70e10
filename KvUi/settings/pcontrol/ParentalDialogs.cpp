/*
 * Qt widgets for the parental-control interface, each a thin view whose state lives in a presenter
 * or in a working copy of PControlData. The sheet page sends clicks to ParentalPagePresenter and
 * redraws its controls through a rule. When the presenter needs a password or the settings,
 * QtParentalDialogs opens CParentalControlPwd or CParentalControlSettingsDlg. That dialog copies
 * the data, gives the copy to its General and Password presenters, and EditSettings hands the
 * edited copy back only on OK. The General page rebuilds every control from its presenter in
 * Refresh, with refreshing_ set so that signals raised by its own updates are not taken for user
 * edits.
 */
#include "KvUi/settings/pcontrol/ParentalDialogs.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "KvUi/shell/PromptService.h"
#include "KvUi/shell/ResourceStrings.h"
#include "common/Brand.h"

namespace kv {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

template <typename W>
W* Named(W* widget, int id) {
  widget->setObjectName(CCustomPage::ControlName(id));
  return widget;
}

}  // namespace

QDialogButtonBox* OkCancel(QDialog* dialog) {
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
  // Reachable from the keyboard wherever the focus is (Return may belong to a button).
  box->button(QDialogButtonBox::Ok)->setText(QStringLiteral("&OK"));
  box->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("&Cancel"));
  // accepted goes to the dialog's virtual accept, so the overrides in Add entry, the settings
  // dialog and the admin window run their checks before closing.
  QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return box;
}

// --- Password prompt ----------------------------------------------------------------

CParentalControlPwd::CParentalControlPwd(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(GetBrand().GetProductName()));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Enter Parental Control password"), this));
  edit_ = Named(new QLineEdit(this), 1185);
  edit_->setEchoMode(QLineEdit::Password);
  // Held to the same kMaxPasswordChars as the Password page, so any password set there can be
  // typed here in full.
  edit_->setMaxLength(static_cast<int>(kMaxPasswordChars));
  layout->addWidget(edit_);
  layout->addWidget(OkCancel(this));
}

bool CParentalControlPwd::Ask(const std::string& storedDigest, QWidget* parent) {
  CParentalControlPwd dialog(parent);
  // Cancel returns false without checking anything. On OK the typed text is compared with the
  // stored digest by CheckPassword.
  if (dialog.exec() != QDialog::Accepted) return false;
  return CheckPassword(dialog.edit()->text().toStdString(), storedDigest);
}

// --- Add site -----------------------------------------------------------------------

CParentalControlAddSite::CParentalControlAddSite(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Add entry"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Site or domain name"), this));
  edit_ = Named(new QLineEdit(this), 1182);
  layout->addWidget(edit_);
  domain_ = Named(new QRadioButton(QStringLiteral("Domain (Example: example.com)"), this), 1064);
  auto* host = Named(new QRadioButton(QStringLiteral("Host (Example: mail.example.com)"), this), 1065);
  // The two radio buttons share a parent and are auto-exclusive, so domain() false means Host was
  // chosen.
  domain_->setChecked(true);
  layout->addWidget(domain_);
  layout->addWidget(host);
  layout->addWidget(OkCancel(this));
}

bool CParentalControlAddSite::domain() const { return domain_->isChecked(); }

void CParentalControlAddSite::accept() {
  host_ = NormalizeEnteredSite(edit_->text().toStdString());
  // The normalised text is written back into the entry, so the user sees what will be stored even
  // when the dialog stays open.
  edit_->setText(Q(host_));
  if (host_.empty()) {
    // An entry that normalises to nothing shows message 110 and returns without QDialog::accept,
    // which keeps the dialog open for another try.
    ShowParentalMessage(110, kMbOk | kMbIconWarning);
    return;
  }
  QDialog::accept();
}

// --- Copy settings ------------------------------------------------------------------

CParentalControlSelUserDlg::CParentalControlSelUserDlg(const std::vector<std::string>& names, const std::string& shownName,
                                                       QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("Copy settings"));
  auto* layout = new QVBoxLayout(this);
  auto* prompt = Named(new QLabel(Q(FormatResString(132, {shownName})), this), 1190);
  prompt->setWordWrap(true);
  layout->addWidget(prompt);
  list_ = Named(new QListWidget(this), 1175);
  for (const auto& name : names) list_->addItem(Q(name));
  layout->addWidget(list_);
  layout->addWidget(OkCancel(this));
}

std::optional<std::string> CParentalControlSelUserDlg::chosen() const {
  const QListWidgetItem* item = list_->currentItem();
  // Returns nothing when there is no current item, or when the current item is not selected.
  if (!item || !item->isSelected()) return std::nullopt;
  return item->text().toStdString();
}

// --- General page -------------------------------------------------------------------

CParentalControlSettingsDlgGeneral::CParentalControlSettingsDlgGeneral(ParentalGeneralPresenter& presenter,
                                                                       QWidget* parent)
    : QWidget(parent), p_(presenter) {
  setObjectName(QStringLiteral("page182"));
  auto* layout = new QGridLayout(this);
  all_ = Named(new QRadioButton(QStringLiteral("All Users"), this), 1064);
  selected_ = Named(new QRadioButton(QStringLiteral("Selected Users"), this), 1065);
  auto* modes = new QButtonGroup(this);
  // These ids are what idClicked passes to SetType: 0 for All Users and 1 for Selected Users,
  // matching Refresh, which checks all_ only when Type is 0.
  modes->addButton(all_, 0);
  modes->addButton(selected_, 1);
  status_ = Named(new QLabel(this), 1187);
  users_ = Named(new QListWidget(this), 1175);
  name_ = Named(new QLabel(this), 1188);
  caption_ = Named(new QLabel(this), 1191);
  sites_ = Named(new QTreeWidget(this), 1176);
  sites_->setHeaderLabels({QStringLiteral("Site"), QStringLiteral("Domain")});
  sites_->setColumnWidth(0, 130);
  sites_->setRootIsDecorated(false);
  allowed_ = Named(new QRadioButton(QStringLiteral("Only these sites are a&llowed"), this), 1063);
  blocked_ = Named(new QRadioButton(QStringLiteral("Only these sites are &blocked"), this), 1066);
  auto* lists = new QButtonGroup(this);
  // Ids 0 and 1 go to SetPolicy and match PolicyType in Refresh: 0 is the allowed list and 1 the
  // blocked list.
  lists->addButton(allowed_, 0);
  lists->addButton(blocked_, 1);
  pics_ = Named(new QCheckBox(QStringLiteral("Allow embedded pictures from other domains"), this), 1180);
  add_ = Named(new QPushButton(QStringLiteral("&Add"), this), 1177);
  remove_ = Named(new QPushButton(QStringLiteral("&Remove"), this), 1178);
  copy_ = Named(new QPushButton(QStringLiteral("Copy settings"), this), 1189);

  // The mode buttons with their icon beside them.
  auto* modeIcon = new QLabel(this);
  modeIcon->setObjectName(QStringLiteral("modeIcon"));
  modeIcon->setPixmap(style()->standardIcon(QStyle::SP_DirHomeIcon).pixmap(16, 16));
  auto* modeButtons = new QVBoxLayout;
  modeButtons->addWidget(all_);
  modeButtons->addWidget(selected_);
  auto* modeRow = new QHBoxLayout;
  modeRow->addWidget(modeIcon, 0, Qt::AlignTop);
  modeRow->addLayout(modeButtons, 1);
  auto* left = new QVBoxLayout;
  left->addLayout(modeRow);
  left->addWidget(status_);
  left->addWidget(users_);
  auto* right = new QVBoxLayout;
  right->addWidget(name_);
  right->addWidget(allowed_);
  right->addWidget(blocked_);
  right->addWidget(caption_);
  right->addWidget(sites_);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(add_);
  buttons->addWidget(remove_);
  buttons->addWidget(copy_);
  right->addLayout(buttons);
  right->addWidget(pics_);
  layout->addLayout(left, 0, 0);
  layout->addLayout(right, 0, 1);

  // The default opens Add entry. It gives back nothing on Cancel, or the normalised host and
  // whether it is a domain.
  askSite = [this]() -> std::optional<std::pair<std::string, bool>> {
    CParentalControlAddSite dialog(this);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return std::make_pair(dialog.host(), dialog.domain());
  };
  askUser = [this](const std::vector<std::string>& names, const std::string& shown) -> std::optional<std::string> {
    CParentalControlSelUserDlg dialog(names, shown, this);
    if (dialog.exec() != QDialog::Accepted) return std::string();  // OK without a choice
    return dialog.chosen();
  };

  // idClicked is raised only by user clicks, not by setChecked in Refresh. The full Refresh
  // afterwards is needed because the mode decides whether the user list is shown and what is
  // enabled.
  connect(modes, &QButtonGroup::idClicked, this, [this](int type) {
    p_.SetType(type);
    Refresh();
  });
  connect(lists, &QButtonGroup::idClicked, this, [this](int policy) {
    p_.SetPolicy(policy);
    Refresh();
  });
  connect(pics_, &QCheckBox::toggled, this, [this](bool on) {
    // toggled also fires when Refresh calls setChecked, and the guard keeps that from being
    // written back. No Refresh follows, because nothing else depends on this box.
    if (!refreshing_) p_.SetAllowPics(on);
  });
  connect(users_, &QListWidget::currentRowChanged, this, [this](int row) {
    // clear and setCurrentRow in Refresh raise this signal, including row -1 while the list is
    // empty, so the guard is what keeps the presenter's selection intact.
    if (refreshing_) return;
    p_.SelectUser(row);
    Refresh();
  });
  connect(users_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
    if (refreshing_) return;
    // The row is used as the index of the user, which holds because Refresh adds the items in the
    // order of d.Users.
    p_.SetEnforce(users_->row(item), item->checkState() == Qt::Checked);
    Refresh();
  });
  connect(sites_, &QTreeWidget::itemSelectionChanged, this, [this] {
    if (refreshing_) return;
    const QTreeWidgetItem* item = sites_->currentItem();
    // The site's Id is read from UserRole, and 0 means nothing is selected. Only Remove is
    // updated, because a full Refresh would rebuild the tree under the user's selection.
    p_.selectedSiteId = item && item->isSelected() ? item->data(0, Qt::UserRole).toInt() : 0;
    remove_->setEnabled(p_.RemoveEnabled());
  });
  connect(add_, &QPushButton::clicked, this, [this] {
    if (auto site = askSite()) p_.AddSite(site->first, site->second);
    Refresh();
  });
  connect(remove_, &QPushButton::clicked, this, [this] {
    p_.RemoveSelectedSite();
    Refresh();
  });
  connect(copy_, &QPushButton::clicked, this, [this] {
    const PControlUser* shown = p_.Shown();
    // The name of the shown user goes into the prompt, or an empty name when no user is shown.
    auto chosen = askUser(p_.CopyChoices(), shown ? shown->Name : std::string());
    if (!chosen) return;  // cancelled
    p_.CopyFrom(chosen->empty() ? std::nullopt : chosen);
    Refresh();
  });
}

void CParentalControlSettingsDlgGeneral::Refresh() {
  // refreshing_ covers the whole rebuild so every guarded handler ignores the changes made here.
  // There is no early return, so it is always cleared at the end.
  refreshing_ = true;
  PControlData& d = p_.copy();
  all_->setChecked(d.Type == 0);
  // Any nonzero Type counts as Selected Users.
  selected_->setChecked(d.Type != 0);
  selected_->setEnabled(p_.SelectedUsersEnabled());
  status_->setText(Q(p_.StatusText()));
  // Clearing drops the current row, which is restored from selectedUser below. A selectedUser of
  // -1 leaves no row current.
  users_->clear();
  for (const auto& user : d.Users) {
    auto* item = new QListWidgetItem(Q(user.Name), users_);
    item->setData(Qt::UserRole, user.Id);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(user.Enforce ? Qt::Checked : Qt::Unchecked);
  }
  users_->setVisible(p_.UsersListShown());
  users_->setEnabled(p_.UsersListShown());
  if (p_.selectedUser >= 0) users_->setCurrentRow(p_.selectedUser);
  PControlUser* shown = p_.Shown();
  name_->setText(shown ? Q(shown->Name) : QString());
  caption_->setText(Q(p_.ListCaption()));
  allowed_->setChecked(shown && shown->PolicyType == 0);
  blocked_->setChecked(shown && shown->PolicyType == 1);
  pics_->setChecked(shown && shown->AllowPics);
  sites_->clear();
  // Each site item keeps its Id in UserRole. The item whose Id equals selectedSiteId is made
  // current and selected again, so the selection survives the rebuild.
  for (const PControlSite* site : p_.ShownSites()) {
    auto* item = new QTreeWidgetItem(sites_, {Q(site->Host), site->Domain ? QStringLiteral("Domain") : QStringLiteral("Host")});
    item->setData(0, Qt::UserRole, site->Id);
    if (site->Id == p_.selectedSiteId) {
      sites_->setCurrentItem(item);
      item->setSelected(true);
    }
  }
  const bool restricted = p_.RestrictionEnabled();
  // Every control that edits the shown record's restrictions follows RestrictionEnabled. Remove is
  // set on its own, because it also depends on a selected site.
  for (QWidget* w : std::initializer_list<QWidget*>{sites_, pics_, add_, allowed_, blocked_, copy_}) w->setEnabled(restricted);
  remove_->setEnabled(p_.RemoveEnabled());
  refreshing_ = false;
}

// --- Password page ------------------------------------------------------------------

CParentalControlSettingsDlgPwd::CParentalControlSettingsDlgPwd(ParentalPasswordPresenter& presenter, QWidget* parent)
    : QWidget(parent), p_(presenter) {
  setObjectName(QStringLiteral("page181"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Password"), this));
  first_ = Named(new QLineEdit(this), 1173);
  layout->addWidget(first_);
  layout->addWidget(new QLabel(QStringLiteral("Re-type password"), this));
  second_ = Named(new QLineEdit(this), 1174);
  layout->addWidget(second_);
  layout->addStretch();
  for (QLineEdit* e : {first_, second_}) {
    e->setEchoMode(QLineEdit::Password);
    e->setMaxLength(static_cast<int>(kMaxPasswordChars));
  }
  // With first_ as focus proxy, focusing the page puts the cursor in the first entry, which the
  // settings dialog does when it asks only for a password.
  setFocusProxy(first_);
  // Open fills the presenter's first and second before the entries show them. textEdited is raised
  // only by typing, so these setText calls do not reach Type.
  p_.Open();
  first_->setText(Q(p_.first));
  second_->setText(Q(p_.second));
  for (QLineEdit* e : {first_, second_}) {
    connect(e, &QLineEdit::textEdited, this,
            [this] { p_.Type(first_->text().toStdString(), second_->text().toStdString()); });
  }
}

// --- The settings dialog --------------------------------------------------------------

CParentalControlSettingsDlg::CParentalControlSettingsDlg(const PControlData& data, bool passwordOnly, QWidget* parent)
    : QDialog(parent), copy_(data), general_(copy_), password_(copy_, passwordOnly) {
  // copy_ comes before general_ and password_ in the class, so it is constructed before the
  // presenters that hold a reference to it.
  setObjectName(QStringLiteral("ParentalControlSettings"));
  setWindowTitle(Q(LoadResString(150)));
  auto* layout = new QVBoxLayout(this);
  tabs_ = Named(new QTabWidget(this), 1172);
  layout->addWidget(tabs_);
  // In password-only mode the General page is never built and generalPage_ stays null, leaving the
  // Password tab as the only tab.
  if (!passwordOnly) {
    general_.Open();
    generalPage_ = new CParentalControlSettingsDlgGeneral(general_, this);
    generalPage_->Refresh();
    tabs_->addTab(generalPage_, QStringLiteral("General"));
  }
  auto* passwordPage = new CParentalControlSettingsDlgPwd(password_, this);
  tabs_->addTab(passwordPage, QStringLiteral("Password"));
  layout->addWidget(OkCancel(this));
  // Asked for a password alone, the dialog opens with the cursor in its first entry.
  if (passwordOnly) passwordPage->setFocus();
}

CParentalControlSettingsDlg::~CParentalControlSettingsDlg() = default;

void CParentalControlSettingsDlg::accept() {
  if (!password_.Apply()) {
    // When Apply fails, the dialog stays open on the last tab, which is the Password tab whether
    // or not General exists.
    tabs_->setCurrentIndex(tabs_->count() - 1);
    return;
  }
  QDialog::accept();
}

bool QtParentalDialogs::EditSettings(PControlData& copy, bool passwordOnly) {
  CParentalControlSettingsDlg dialog(copy, passwordOnly, parent_);
  // The edits live in the dialog's own copy. The caller's data is replaced only on OK, and the
  // return value says whether it was.
  if (dialog.exec() != QDialog::Accepted) return false;
  copy = dialog.copy();
  return true;
}

// --- The page of the settings sheet ---------------------------------------------------

CParentalControlPage::CParentalControlPage(CPControlSettings& store, CModel& model, IParentalDialogs& dialogs,
                                           bool canEdit, QWidget* parent)
    : CCustomPage(kParentalControlPageId, "Parental Control", parent), presenter_(store, model, dialogs, canEdit) {
  auto* enable = new QCheckBox(QStringLiteral("&Enable Parental Control"), this);
  enable->setObjectName(ControlName(1170));
  layout_->addWidget(enable);
  auto* isp = new QCheckBox(QStringLiteral("Enable ISP Filtering"), this);
  isp->setObjectName(ControlName(1169));
  layout_->addWidget(isp);
  isp->hide();  // part of the template, hidden at start
  // After the filter is edited through the presenter, ToControls brings the page's controls back
  // in line with it.
  auto* edit = AddButton(layout_, 1171, "Edit &Filter", [this] {
    presenter_.EditFilter();
    ToControls();
  });
  auto* grid = new QGridLayout;
  layout_->addLayout(grid);
  grid->addWidget(new QLabel(QStringLiteral("Last changed at:"), this), 0, 0);
  auto* changed = new QLabel(this);
  changed->setObjectName(ControlName(1194));
  grid->addWidget(changed, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("Control number:"), this), 1, 0);
  auto* number = new QLabel(this);
  number->setObjectName(ControlName(1193));
  grid->addWidget(number, 1, 1);
  auto* warning = AddText(layout_, 1035, {});
  warning->setStyleSheet(QStringLiteral("color: rgb(200, 0, 0);"));
  layout_->addStretch();
  // clicked, unlike toggled, is raised only by the user, so the rule's setChecked never calls back
  // into the presenter.
  connect(enable, &QCheckBox::clicked, this, [this](bool on) {
    presenter_.ClickEnable(on);
    ToControls();
  });
  connect(isp, &QCheckBox::clicked, this, [this](bool on) {
    presenter_.ClickIspFiltering(on);
    ToControls();
  });
  // The rule copies the presenter's fields into the controls. Each handler above calls ToControls
  // after changing the presenter.
  AddRule([this, enable, isp, edit, changed, number, warning] {
    enable->setChecked(presenter_.enabled);
    isp->setChecked(presenter_.sfEnabled);
    enable->setEnabled(presenter_.canEdit);
    // The ISP box and the Edit Filter button share one enabled state.
    isp->setEnabled(presenter_.FilterControlsEnabled());
    edit->setEnabled(presenter_.FilterControlsEnabled());
    changed->setText(Q(presenter_.lastChanged));
    number->setText(Q(presenter_.controlNumber));
    warning->setText(Q(presenter_.warning));
  });
  ApplySkin();
}

void CParentalControlPage::Confirm() {
  // A page that was never loaded passes nothing to the presenter, so its unloaded state never
  // reaches the store.
  if (IsLoaded()) presenter_.Confirm();
}

}  // namespace kv
