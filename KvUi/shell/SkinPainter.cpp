#include "KvUi/shell/SkinPainter.h"

#include <QEvent>
#include <QPainter>
#include <QWidget>

namespace kv {

SkinPainter* SkinPainter::Apply(QWidget* page, const QPixmap& skin) { return new SkinPainter(page, skin); }

SkinPainter::SkinPainter(QWidget* page, const QPixmap& skin) : QObject(page), page_(page), skin_(skin) {
  page_->setAutoFillBackground(false);
  page_->setAttribute(Qt::WA_StyledBackground, false);
  // Children show the skin behind them instead of filling their own background. Their
  // palette stays: the style draws the frames of buttons, check boxes and radio buttons
  // in a shade of the window colour.
  for (QWidget* child : page_->findChildren<QWidget*>()) child->setAutoFillBackground(false);
  page_->installEventFilter(this);
}

bool SkinPainter::eventFilter(QObject* watched, QEvent* event) {
  if (watched == page_ && event->type() == QEvent::Paint) {
    if (scaled_.size() != page_->size()) {
      scaled_ = skin_.scaled(page_->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      ++scalings_;
    }
    QPainter p(page_);
    p.fillRect(page_->rect(), page_->palette().color(QPalette::Button));
    p.drawPixmap(0, 0, scaled_);
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace kv
