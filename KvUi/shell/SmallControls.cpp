/*
 * Small widgets for the shell: an icon control at a fixed square size, a frameless splash window
 * that closes itself once the event loop runs, a generated splash picture, and a label in the
 * coloured-static colour.
 */
#include "KvUi/shell/SmallControls.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include "KvUi/shell/OwnerDrawStyle.h"
#include "common/Brand.h"

namespace kv {

CIconCtrl::CIconCtrl(const QIcon& icon, int size, QWidget* parent) : QWidget(parent), icon_(icon), size_(size) {
  // Fixed to size × size, so the icon pixmap drawn at 0,0 covers the whole widget.
  setFixedSize(size, size);
}

void CIconCtrl::PlaceOver(const QWidget* item) { move(item->geometry().topLeft()); }

void CIconCtrl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The window colour goes down first, so transparent pixels of the icon show the dialog's ground.
  p.fillRect(rect(), palette().color(QPalette::Window));
  p.drawPixmap(0, 0, icon_.pixmap(size_, size_));
}

CSplashWnd::CSplashWnd(const QPixmap& picture)
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint), picture_(picture) {
  setAttribute(Qt::WA_DeleteOnClose);
  QSize size = picture.size();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect desk = screen->geometry();
    // boundedTo caps each side on its own: a 1200×900 picture on a 1920×1080 screen gives
    // 1200×720, and paintEvent stretches the picture into that.
    size = size.boundedTo(QSize(desk.width() * 2 / 3, desk.height() * 2 / 3));
    resize(size);
    // rect() starts at 0,0, so subtracting its centre from the desktop's centre puts the window's
    // middle on the screen's middle.
    move(desk.center() - rect().center());
  } else {
    resize(size);
  }
  // A zero-delay shot fires on the first pass of the event loop; WA_DeleteOnClose then deletes the
  // window.
  QTimer::singleShot(0, this, &QWidget::close);
}

QPixmap CSplashWnd::Picture() {
  QPixmap p(320, 160);
  p.fill(QColor(0, 0, 170));
  QPainter painter(&p);
  painter.setPen(Qt::white);
  painter.drawText(p.rect(), Qt::AlignCenter, GetBrand().GetProductName());
  return p;
}

void CSplashWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawPixmap(rect(), picture_);
}

QLabel* MakeColouredStatic(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, OwnerDrawStyle::kColouredStatic);
  label->setPalette(pal);
  return label;
}

}  // namespace kv
