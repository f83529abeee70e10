#include "KvUi/shell/WindowLook.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QScreen>
#include <QVariant>

#include <algorithm>

namespace kv {
namespace {

// A message box fixes its own size again whenever it is laid out, from its layout's
// minimum width: the title's room goes into that minimum, through the label of its text.
void WidenMessageBoxLayout(QMessageBox* box, int need) {
  QLayout* layout = box->layout();
  auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
  if (!layout || !label) return;
  for (int tries = 0; tries < 3; ++tries) {
    layout->activate();
    const int missing = need - layout->totalMinimumSize().width();
    if (missing <= 0) return;
    label->setMinimumWidth(std::max(label->minimumWidth(), label->minimumSizeHint().width()) + missing);
  }
}

}  // namespace

void WindowLook::Install() {
  static WindowLook* look = nullptr;
  if (look || !qApp) return;
  look = new WindowLook;
  look->setParent(qApp);
  qApp->installEventFilter(look);
}

int WindowLook::TitleBarWidth(const QString& title) {
  QFont font = QApplication::font();
  font.setBold(true);
  return QFontMetrics(font).horizontalAdvance(title) + kTitleBarButtons;
}

bool WindowLook::FitTitle(QDialog* dialog) {
  const int need = TitleBarWidth(dialog->windowTitle());
  if (auto* box = qobject_cast<QMessageBox*>(dialog)) WidenMessageBoxLayout(box, need);
  if (dialog->width() >= need) return false;
  if (dialog->minimumWidth() == dialog->maximumWidth()) {
    dialog->setFixedWidth(need);  // a fixed size (a message box's) grows as a whole
  } else {
    if (dialog->maximumWidth() < need) dialog->setMaximumWidth(need);
    dialog->resize(need, dialog->height());
  }
  return true;
}

void WindowLook::Centre(QDialog* dialog) {
  QWidget* parent = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
  QScreen* screen = parent ? parent->screen() : dialog->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect free = screen->availableGeometry();
  const QPoint middle = parent && parent->isVisible() ? parent->frameGeometry().center() : free.center();
  QPoint at = middle - QPoint(dialog->width() / 2, dialog->height() / 2);
  // Whole on the screen where it fits.
  at.setX(std::max(free.left(), std::min(at.x(), free.right() + 1 - dialog->width())));
  at.setY(std::max(free.top(), std::min(at.y(), free.bottom() + 1 - dialog->height())));
  dialog->move(at);
}

bool WindowLook::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if ((type != QEvent::Show && type != QEvent::ShowToParent) || event->spontaneous()) return false;
  auto* dialog = qobject_cast<QDialog*>(watched);
  if (!dialog || !dialog->isWindow()) return false;
  const Qt::WindowFlags flags = dialog->windowFlags();
  if (flags.testFlag(Qt::FramelessWindowHint) || (flags & Qt::WindowType_Mask) == Qt::Tool) return false;
  static const char* const kPlacedHere = "kvPlacedByWindowLook";
  if (type == QEvent::Show) {
    // Before the dialog's own showEvent, where Qt would centre it on a hidden parent: a
    // dialog that its code did not place is placed here, and marked as moved so that Qt
    // leaves it there.
    (void)FitTitle(dialog);
    if (!dialog->testAttribute(Qt::WA_Moved)) {
      Centre(dialog);
      dialog->setProperty(kPlacedHere, true);
    }
    return false;
  }
  // ShowToParent: after the dialog's showEvent, where a message box fixes its size.
  (void)FitTitle(dialog);
  if (dialog->property(kPlacedHere).toBool()) {
    Centre(dialog);
    dialog->setProperty(kPlacedHere, QVariant());
    // Not a place of the code's choosing: the next showing places it again.
    dialog->setAttribute(Qt::WA_Moved, false);
  }
  return false;
}

}  // namespace kv
