/*
 * Moves or stretches the anchored controls by each change of the dialog's size, and keeps that
 * size. The first showEvent fixes the minimum size and restores a stored size. done writes the
 * size only after the user resized the dialog.
 */
#include "KvUi/shell/CResizingDialog.h"

#include <QResizeEvent>
#include <QSizeGrip>

#include <cstdio>

#include "common/CUiRegistry.h"
#include "platform/Paths.h"

namespace kv {

CResizingDialog::CResizingDialog(int template_id, QWidget* parent) : QDialog(parent), template_id_(template_id) {
  grip_ = new QSizeGrip(this);
}

void CResizingDialog::AddAnchor(QWidget* control, unsigned flags) { anchors_.emplace_back(control, flags); }

std::string CResizingDialog::SizeKey() const {
  char id[16];
  // Example: template id 102 gives the subkey "66".
  std::snprintf(id, sizeof id, "%x", static_cast<unsigned>(template_id_));
  return std::string("SOFTWARE\\") + ProductId() + "\\" + id;
}

void CResizingDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (first_shown_) return;
  first_shown_ = true;
  // The size at the first show becomes the minimum.
  setMinimumSize(size());
  CUiRegistry key(2);
  if (!key.Open(SizeKey(), false)) return;
  try {
    const int cx = static_cast<int>(key.GetDword("CX"));
    const int cy = static_cast<int>(key.GetDword("CY"));
    if (cx > 0 && cy > 0) {
      // restoring_ keeps this resize from counting as the user's. Missing values throw, which
      // leaves the first size.
      restoring_ = true;
      resize(cx, cy);
      restoring_ = false;
    }
  } catch (const CUiRegException&) {
  }
}

void CResizingDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  const QSize old = event->oldSize();
  // The first resize has no valid old size, so the controls keep their layout positions. Example:
  // 40 pixels wider grows a kGrowWidth control by 40 and shifts a kMoveRight control 40 to the
  // right.
  if (old.isValid()) {
    const int dx = event->size().width() - old.width();
    const int dy = event->size().height() - old.height();
    for (auto [w, flags] : anchors_) {
      QRect g = w->geometry();
      if (flags & kGrowWidth)
        g.setWidth(g.width() + dx);
      else if (flags & kMoveRight)
        g.moveLeft(g.left() + dx);
      if (flags & kGrowHeight)
        g.setHeight(g.height() + dy);
      else if (flags & kMoveDown)
        g.moveTop(g.top() + dy);
      w->setGeometry(g);
    }
    if (first_shown_ && !restoring_) resized_ = true;
  }
  grip_->move(width() - grip_->sizeHint().width(), height() - grip_->sizeHint().height());
}

void CResizingDialog::done(int result) {
  if (resized_) {
    CUiRegistry key(2);
    try {
      if (key.Open(SizeKey(), true)) {
        key.SetDword("CX", static_cast<uint32_t>(width()));
        key.SetDword("CY", static_cast<uint32_t>(height()));
      }
    } catch (const CUiRegException&) {
    }
  }
  QDialog::done(result);
}

}  // namespace kv
