#include "KvUi/shell/QtTray.h"

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "KvUi/shell/CWebDialog.h"
#include "KvUi/shell/OutsideText.h"
#include "KvUi/shell/OwnerDrawStyle.h"

namespace kv {

QColor QtTray::ImageColour(int index) {
  static const QColor kColours[] = {QColor(0, 170, 0), QColor(128, 128, 128), QColor(220, 0, 0), QColor(0, 0, 220),
                                    QColor(230, 150, 0)};
  return kColours[index >= 0 && index < 5 ? index : 1];
}

QIcon QtTray::Image(int index) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(ImageColour(index));
    p.setPen(QPen(ImageColour(index).darker(150), size / 16.0));
    p.drawEllipse(QRectF(0.5, 0.5, size - 1.0, size - 1.0));
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

// A tray host that starts announces itself with a "MANAGER" client message to the root
// window; one that ends destroys its window. Qt follows both; after any such event the
// tray asks Qt again, once the event loop has handled it.
class QtTray::HostWatch : public QAbstractNativeEventFilter {
 public:
  explicit HostWatch(QtTray& tray) : tray_(tray) {}
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const uint8_t kind = static_cast<const xcb_generic_event_t*>(message)->response_type & 0x7f;
    if (kind == XCB_CLIENT_MESSAGE || kind == XCB_DESTROY_NOTIFY) tray_.CheckHostSoon();
    return false;
  }

 private:
  QtTray& tray_;
};

QtTray::QtTray(Callbacks callbacks)
    : callbacks_(std::move(callbacks)), style_(std::make_unique<OwnerDrawStyle>()),
      icon_(std::make_unique<QSystemTrayIcon>()) {
  if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    host_watch_ = std::make_unique<HostWatch>(*this);
    QCoreApplication::instance()->installNativeEventFilter(host_watch_.get());
  }
  icon_->setIcon(Image(0));
  // A balloon that could not show every line opens the window that does.
  QObject::connect(icon_.get(), &QSystemTrayIcon::messageClicked, icon_.get(), [this] {
    balloon_shown_.invalidate();
    if (balloon_notice_.cut) ShowNoticeWindow(balloon_notice_.title, balloon_notice_.text, balloon_notice_.warning);
  });
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Context) {
                       ShowMenu();
                     } else if (reason == QSystemTrayIcon::DoubleClick && callbacks_.on_double_click) {
                       callbacks_.on_double_click();
                     }
                   });
}

QtTray::~QtTray() {
  if (host_watch_) QCoreApplication::instance()->removeNativeEventFilter(host_watch_.get());
}

bool QtTray::HostAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtTray::CheckHostSoon() {
  if (check_pending_ || !host_known_) return;
  check_pending_ = true;
  QTimer::singleShot(0, icon_.get(), [this] {
    check_pending_ = false;
    const bool now = HostAvailable();
    if (now == host_seen_) return;
    host_seen_ = now;
    if (callbacks_.on_tray_host_changed) callbacks_.on_tray_host_changed(now);
  });
}

namespace {

// The first lines of a text, at most `max`; a longer text ends in a line that says how
// many more there are, with `more` after it.
std::string FirstLines(const std::string& text, size_t max, const std::string& more, bool& cut) {
  std::vector<std::string> lines;
  for (size_t p = 0;;) {
    const size_t nl = text.find('\n', p);
    lines.push_back(text.substr(p, nl == std::string::npos ? std::string::npos : nl - p));
    if (nl == std::string::npos) break;
    p = nl + 1;
  }
  cut = lines.size() > max;
  const size_t shown = cut ? max - 1 : lines.size();
  std::string out;
  for (size_t i = 0; i < shown; ++i) out += (i ? "\n" : "") + lines[i];
  if (cut) out += "\n\u2026 and " + std::to_string(lines.size() - shown) + " more" + more;
  return out;
}

}  // namespace

void QtTray::ShowNotice(const std::string& title, const std::string& text, bool warning) {
  if (HostAvailable() && icon_->isVisible()) {
    bool cut = false;
    const std::string shown = FirstLines(text, kMaxNoticeLines, ": click here to read them all", cut);
    balloon_notice_ = {title, text, warning, cut};
    icon_->showMessage(BalloonText(title), BalloonText(shown),
                       warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information, kNoticeMs);
    balloon_shown_.start();
    return;
  }
  // No icon to show it at: a window that stays until the user closes it.
  ShowNoticeWindow(title, text, warning);
}

void QtTray::ShowNoticeWindow(const std::string& title, const std::string& text, bool warning) {
  // A window the user closed goes (it deletes itself): a new one takes its place.
  if (!notice_box_ || !notice_box_->isVisible()) {
    notice_box_ = new QMessageBox(callbacks_.main_window ? callbacks_.main_window() : nullptr);
    notice_box_->setObjectName(QStringLiteral("TrayNotice"));
    notice_box_->setStandardButtons(QMessageBox::Ok);
    notice_box_->setAttribute(Qt::WA_DeleteOnClose);
    notice_box_->setWindowModality(Qt::NonModal);
  }
  bool cut = false;
  const std::string shown = FirstLines(text, kMaxNoticeLines, " (Show Details...)", cut);
  notice_box_->setIcon(warning ? QMessageBox::Warning : QMessageBox::Information);
  notice_box_->setWindowTitle(PlainWindowText(title));
  SetPlainText(*notice_box_, shown);
  notice_box_->setDetailedText(cut ? PlainWindowText(text) : QString());
  notice_box_->show();
  notice_box_->raise();
}

bool QtTray::IsNoticeShowing() const {
  if (notice_box_ && notice_box_->isVisible()) return true;
  return balloon_shown_.isValid() && !balloon_shown_.hasExpired(kNoticeMs);
}

void QtTray::AddIcon() {
  icon_->show();
  host_seen_ = HostAvailable();
  host_known_ = true;
  // Qt puts the icon into a tray host that comes later by itself; until then nothing of
  // the program would be on the screen.
  if (!host_seen_ && callbacks_.on_no_tray_host) callbacks_.on_no_tray_host();
}

bool QtTray::NeedsReAdding() const { return HostAvailable() && !icon_->isVisible(); }

void QtTray::ClosePopups() {
  if (menu_) menu_->close();
  QWidget* main = callbacks_.main_window ? callbacks_.main_window() : nullptr;
  // Modal boxes first (the newest on top), then the other windows.
  while (QWidget* modal = QApplication::activeModalWidget()) {
    if (modal == main || !modal->close()) break;
  }
  // The timed jobs' web dialogs are theirs, not the main dialog's.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    const bool popup = (qobject_cast<QDialog*>(w) && !dynamic_cast<CWebDialog*>(w)) || qobject_cast<QMenu*>(w);
    if (w != main && popup && w->isVisible()) w->close();
  }
}

void QtTray::BringPopupForward() {
  QWidget* popup = QApplication::activeModalWidget();
  if (!popup) {
    QWidget* main = callbacks_.main_window ? callbacks_.main_window() : nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w != main && w->isVisible()) {
        popup = w;
        break;
      }
    }
  }
  if (!popup) return;
  popup->raise();
  popup->activateWindow();
}

void QtTray::RemoveIcon() { icon_->hide(); }

void QtTray::Update(const TrayModel& model) {
  icon_->setIcon(Image(model.image));
  icon_->setToolTip(QString::fromStdString(model.tip));
}

void QtTray::ShowMenu() {
  if (callbacks_.is_busy && callbacks_.is_busy()) {
    // A modal window of the sheet is up: it comes forward instead of a menu.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible()) {
        w->raise();
        w->activateWindow();
        break;
      }
    }
    return;
  }
  menu_ = std::make_unique<QMenu>();
  menu_->setObjectName("TrayMenu");
  menu_->setStyle(style_.get());
  for (const auto& item : callbacks_.build_menu ? callbacks_.build_menu() : std::vector<TrayMenuItem>{}) {
    if (item.id == 0) {
      menu_->addSeparator();
      continue;
    }
    QAction* a = menu_->addAction(QString::fromStdString(item.text));
    a->setEnabled(item.enabled);
    if (!item.icon_file.empty()) a->setIcon(QIcon(QString::fromStdString(item.icon_file)));
    if (item.is_default) menu_->setDefaultAction(a);
    QObject::connect(a, &QAction::triggered, menu_.get(), [this, id = item.id] {
      if (callbacks_.on_command) callbacks_.on_command(id);
    });
  }
  menu_->popup(QCursor::pos());
}

}  // namespace kv
