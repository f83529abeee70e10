#include "KvUi/settings/sheet/CKvrlnProperties.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "KvUi/settings/sheet/SheetPages.h"
#include "KvUi/settings/sheet/SheetPresenter.h"
#include "KvUi/shell/OwnerDrawStyle.h"
#include "KvUi/shell/ResourceStrings.h"
#include "KvUi/shell/SmallControls.h"
#include "common/Brand.h"

namespace kv {
namespace {

constexpr char kOkTip[] = "Save the settings and close the window";

// The sheet's icon (resource 128): the tray's "active" picture.
QIcon SheetIcon() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0, 170, 0));
  p.setPen(QPen(QColor(0, 113, 0), 2));
  p.drawEllipse(QRectF(1, 1, 30, 30));
  p.end();
  return QIcon(pixmap);
}

}  // namespace

CKvrlnProperties::CKvrlnProperties(ISheetHost& host, CModel& model, SheetExtraPages extra, QWidget* parent)
    : QDialog(parent), host_(host), model_(model), style_(std::make_unique<OwnerDrawStyle>()) {
  setObjectName(QStringLiteral("SettingsSheet"));
  setWindowTitle(QString::fromUtf8(GetBrand().GetProductName()));
  setWindowIcon(SheetIcon());
  setModal(false);

  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  tabs_->tabBar()->setStyle(style_.get());
  // Every tab in sight, whole: the sheet is as wide as its tab row.
  tabs_->setUsesScrollButtons(false);
  tabs_->setElideMode(Qt::ElideNone);
  layout->addWidget(tabs_);

  auto* bottom = new QHBoxLayout;
  layout->addLayout(bottom);
  // The sheet's static text, in the coloured look of the program's static texts.
  static_ = MakeColouredStatic(QString::fromUtf8(GetBrand().GetProductName()) + " " +
                                   QString::fromStdString(GetBrand().GetVersionText()),
                               this);
  static_->setObjectName(QStringLiteral("SheetText"));
  bottom->addWidget(static_);
  bottom->addStretch();
  struct ButtonDef {
    Button id;
    uint32_t text;
    const char* tip;
    void (CKvrlnProperties::*action)();
  };
  const ButtonDef buttons[] = {{kOkButton, 1077, kOkTip, &CKvrlnProperties::OnOk},
                               {kCancelButton, 1078, "Close the window without saving", &CKvrlnProperties::OnCancel},
                               {kHelpButton, 1079, "Help on this page", &CKvrlnProperties::OnHelp}};
  for (const auto& b : buttons) {
    auto* button = new QPushButton(QString::fromStdString(LoadResString(b.text)), this);
    button->setObjectName(QStringLiteral("button%1").arg(b.id));
    button->setToolTip(QString::fromUtf8(b.tip));
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, b.action);
    bottom->addWidget(button);
  }

  // Every page is built once; the tabs show those the features allow.
  const auto add = [this](CCustomPage* page) {
    page->setParent(this);
    page->hide();
    pages_[page->TemplateId()] = page;
  };
  add(new CStatusPage(model_));
  add(new CSettingsPage(model_));
  add(new CConTypePage(model_));
  add(new CPlusPage(model_));
  add(new CAdvPage(model_));
  add(extra.parentalControl ? extra.parentalControl(this)
                            : new CPlaceholderPage(kParentalControlPageId, SheetPresenter::Caption(kParentalControlPageId)));
  add(extra.antiSpyware ? extra.antiSpyware(this)
                        : new CPlaceholderPage(kAntiSpywarePageId, SheetPresenter::Caption(kAntiSpywarePageId)));
  add(new CPrivacyPage(model_, extra.scanner));
  connect(tabs_, &QTabWidget::currentChanged, this, [this] { ActivateCurrent(); });
  // For the tool-tip switch.
  for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);
  // The tabs are chosen when the sheet is shown (the features are not known yet).
}

CKvrlnProperties::~CKvrlnProperties() {
  // The pages leave the model before the style they are drawn with goes.
  for (auto& [id, page] : pages_) delete page;
  pages_.clear();
  menu_.reset();
  delete tabs_;
}

void CKvrlnProperties::SetPages(const std::vector<int>& pages, int active) {
  const bool blocked = tabs_->blockSignals(true);
  while (tabs_->count() > 0) tabs_->removeTab(0);
  for (int id : pages) {
    if (CCustomPage* page = Page(id)) tabs_->addTab(page, page->Caption());
  }
  tabs_->blockSignals(blocked);
  // The Status page alone has nothing to save: one button closes it.
  const bool onlyStatus = pages == std::vector<int>{kStatusPageId};
  if (auto* cancel = findChild<QPushButton*>(QStringLiteral("button%1").arg(kCancelButton))) cancel->setHidden(onlyStatus);
  if (auto* ok = findChild<QPushButton*>(QStringLiteral("button%1").arg(kOkButton)))
    ok->setToolTip(QString::fromUtf8(onlyStatus ? "Close the window" : kOkTip));
  SetActivePage(active);
  ActivateCurrent();
}

void CKvrlnProperties::ShowPages(bool features) {
  features_ = features;
  const auto pages = SheetPresenter::PagesToShow(features, host_);
  SetPages(pages, SheetPresenter::ActivePageAfterShow(features, pages));
}

void CKvrlnProperties::ShowAllPages(bool tips) {
  SetPages(SheetPresenter::AllPages(), kSettingsPageId);
  ShowToolTips(tips);
}

void CKvrlnProperties::ShowToolTips(bool on) { tips_ = on; }

std::vector<int> CKvrlnProperties::ShownPages() const {
  std::vector<int> ids;
  for (int i = 0; i < tabs_->count(); ++i) ids.push_back(static_cast<CCustomPage*>(tabs_->widget(i))->TemplateId());
  return ids;
}

int CKvrlnProperties::ActivePageId() const {
  auto* page = static_cast<CCustomPage*>(tabs_->currentWidget());
  return page ? page->TemplateId() : 0;
}

void CKvrlnProperties::SetActivePage(int pageId) {
  if (CCustomPage* page = Page(pageId); page && tabs_->indexOf(page) >= 0) tabs_->setCurrentWidget(page);
}

CCustomPage* CKvrlnProperties::Page(int pageId) const {
  auto it = pages_.find(pageId);
  return it == pages_.end() ? nullptr : it->second;
}

void CKvrlnProperties::ActivateCurrent() {
  if (auto* page = static_cast<CCustomPage*>(tabs_->currentWidget())) page->Activate();
}

void CKvrlnProperties::Show(SheetShow how) {
  if (how == SheetShow::kAllPages) {
    ShowAllPages(true);
  } else {
    ShowPages(how != SheetShow::kStatus);
  }
  if (!isVisible()) {
    // Opened afresh: every page reads the model again when it is shown, and a page
    // that is not shown reads nothing.
    for (auto& [id, page] : pages_) page->MarkStale();
    ActivateCurrent();
    adjustSize();
    // In the middle of the screen, whichever pages it opens with.
    if (QScreen* screen = QGuiApplication::primaryScreen()) move(screen->availableGeometry().center() - rect().center());
    show();
  }
  raise();
  activateWindow();
  // A window that is only being mapped may miss the focus asked for now: it is asked
  // again once the window system has shown it.
  QTimer::singleShot(0, this, [this] {
    if (!isVisible()) return;
    raise();
    activateWindow();
  });
  model_.ReloadStatusViews();
}

void CKvrlnProperties::ShowFeaturePages() { ShowPages(features_); }

void CKvrlnProperties::DestroyWindow() { HideSheet(); }

bool CKvrlnProperties::IsModal() const { return isVisible() && QApplication::activeModalWidget() != nullptr; }

void CKvrlnProperties::OnOk() {
  // In tab order, so that a later page's values are the last word on a shared value.
  for (int id : SheetPresenter::AllPages()) {
    if (CCustomPage* page = Page(id); page && page->IsLoaded()) page->Confirm();
  }
  HideSheet();
}

void CKvrlnProperties::OnCancel() { HideSheet(); }

void CKvrlnProperties::HideSheet() {
  hide();
  for (auto& [id, page] : pages_) page->OnSheetHidden();
}

void CKvrlnProperties::OnHelp() { host_.ShowHelp(SheetPresenter::HelpContext(ActivePageId())); }

void CKvrlnProperties::ShowMenu(const QPoint& globalPos) {
  menu_ = std::make_unique<QMenu>();
  menu_->setObjectName(QStringLiteral("SheetMenu"));
  menu_->setStyle(style_.get());
  menu_->installEventFilter(this);
  for (const auto& item : host_.BuildMenu()) {
    if (item.id == 0) {
      menu_->addSeparator();
      continue;
    }
    QAction* a = menu_->addAction(QString::fromStdString(item.text));
    a->setData(item.id);
    a->setEnabled(item.enabled);
    if (!item.icon_file.empty()) a->setIcon(QIcon(QString::fromStdString(item.icon_file)));
    if (item.is_default) menu_->setDefaultAction(a);
    connect(a, &QAction::triggered, this, [this, id = item.id] { host_.PostCommand(id); });
  }
  menu_->popup(globalPos);
}

void CKvrlnProperties::contextMenuEvent(QContextMenuEvent* event) { ShowMenu(event->globalPos()); }

void CKvrlnProperties::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1) {
    OnHelp();
    return;
  }
  QDialog::keyPressEvent(event);
}

bool CKvrlnProperties::eventFilter(QObject* watched, QEvent* event) {
  if (menu_ && watched == menu_.get() && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_F1) {
    const QAction* active = menu_->activeAction();
    host_.ShowHelp(active ? SheetPresenter::MenuHelpContext(active->data().toInt()) : 0);
    return true;
  }
  // Tool tips off: none of the sheet's widgets shows one.
  if (!tips_ && event->type() == QEvent::ToolTip) return true;
  return QDialog::eventFilter(watched, event);
}

}  // namespace kv
