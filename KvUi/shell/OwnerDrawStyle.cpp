/*
 * Paints menu items and tab shapes itself, on top of the Fusion style, and passes every other
 * element to Fusion. The size of a menu item comes from MenuItemSize. It measures with the same
 * bold rule and the same text before the tab that DrawMenuItem paints, so the measured width
 * matches the painted text. Tabs are painted as gradient bands tinted from the parent widget's
 * window colour, with edges taken from kTabBase.
 */
#include "KvUi/shell/OwnerDrawStyle.h"

#include <QPainter>
#include <QPixmap>
#include <QStyleFactory>
#include <QStyleOptionMenuItem>
#include <QStyleOptionTab>
#include <QWidget>

#include <algorithm>

namespace kv {

QColor ScaleColour(const QColor& c, double factor) {
  // The product is truncated, then clamped: 200 × 1.5 = 300 gives 255, and 248 × 0.75 = 186.
  auto channel = [factor](int v) { return std::clamp(static_cast<int>(v * factor), 0, 255); };
  return QColor(channel(c.red()), channel(c.green()), channel(c.blue()));
}

OwnerDrawStyle::OwnerDrawStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}

QSize OwnerDrawStyle::MenuItemSize(const QSize& text, bool separator) {
  if (separator) return QSize(text.width() + 44, kSeparatorHeight);
  // For a 60×14 text: width 60 + 16 + 20 + 8 = 104, height max(16, 14, 20) + 2 = 22.
  return QSize(text.width() + kIconSize + kColumnCell + 8, std::max({kIconSize, text.height(), kColumnCell}) + 2);
}

// Zero panel width and margins let the items, with their icon column, reach the menu's edges.
int OwnerDrawStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
  switch (metric) {
    case PM_MenuPanelWidth:
    case PM_MenuHMargin:
    case PM_MenuVMargin:
      return 0;
    case PM_SmallIconSize:
      return kIconSize;
    default:
      return QProxyStyle::pixelMetric(metric, option, widget);
  }
}

QSize OwnerDrawStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                       const QWidget* widget) const {
  if (type == CT_MenuItem) {
    if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option)) {
      QFont font = item->font;
      if (item->menuItemType == QStyleOptionMenuItem::DefaultItem) font.setBold(true);
      // Only the text before a tab is measured: for "Open\tCtrl+O" the width is that of "Open".
      const QString text = item->text.section('\t', 0, 0);
      const QSize extent = QFontMetrics(font).size(Qt::TextShowMnemonic | Qt::TextSingleLine, text);
      return MenuItemSize(extent, item->menuItemType == QStyleOptionMenuItem::Separator);
    }
  }
  return QProxyStyle::sizeFromContents(type, option, size, widget);
}

void OwnerDrawStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                 const QWidget* widget) const {
  if (element == CE_MenuItem) return DrawMenuItem(option, painter, widget);
  if (element == CE_TabBarTabShape) return DrawTab(option, painter, widget);
  QProxyStyle::drawControl(element, option, painter, widget);
}

void OwnerDrawStyle::DrawMenuItem(const QStyleOption* option, QPainter* p, const QWidget* widget) const {
  const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
  if (!item) return;
  const QRect r = item->rect;
  // The icon column ends 22 pixels right of the item's left edge, and its fill is 24 pixels wide.
  const int column_right = r.left() + kColumnCell + 2;
  p->save();
  p->fillRect(r, item->palette.color(QPalette::Window));
  p->fillRect(QRect(r.left(), r.top(), column_right - r.left() + 2, r.height()), kIconColumn);
  if (item->menuItemType == QStyleOptionMenuItem::Separator) {
    // A dark line at mid-height with a white line one pixel below it gives an etched separator.
    const int y = r.top() + r.height() / 2;
    p->setPen(item->palette.color(QPalette::Dark));
    p->drawLine(column_right + 2, y, r.right() - 2, y);
    p->setPen(Qt::white);
    p->drawLine(column_right + 2, y + 1, r.right() - 2, y + 1);
    p->restore();
    return;
  }
  const bool enabled = item->state & State_Enabled;
  // A disabled item never shows as selected.
  const bool selected = enabled && (item->state & State_Selected);
  if (selected) {
    p->setPen(kSelectionFrame);
    p->setBrush(kSelectionFill);
    // The rectangle is shrunk by one pixel so that the frame's right and bottom edges stay inside
    // the item.
    p->drawRect(r.adjusted(0, 0, -1, -1));
  }
  // The 16-pixel cell is centred in the 22-pixel column (x offset 3). For an item 22 high its y
  // offset is (22 − 16) / 2 = 3.
  const QRect cell(r.left() + (kColumnCell + 2 - kIconSize) / 2, r.top() + (r.height() - kIconSize) / 2, kIconSize,
                   kIconSize);
  if (!item->icon.isNull()) {
    const QPixmap icon = item->icon.pixmap(kIconSize, kIconSize, enabled ? QIcon::Normal : QIcon::Disabled);
    if (selected) {
      // A flat shadow one pixel right and down, the icon one pixel up and left.
      QPixmap shadow(icon.size());
      shadow.fill(Qt::transparent);
      QPainter sp(&shadow);
      sp.drawPixmap(0, 0, icon);
      sp.setCompositionMode(QPainter::CompositionMode_SourceIn);
      sp.fillRect(shadow.rect(), Qt::black);
      sp.end();
      p->setOpacity(kShadowAlpha / 255.0);
      p->drawPixmap(cell.translated(1, 1), shadow);
      p->setOpacity(1.0);
      p->drawPixmap(cell.translated(-1, -1), icon);
    } else {
      p->drawPixmap(cell, icon);
    }
  } else if (item->checked) {
    QStyleOption check = *item;
    check.rect = cell;
    proxy()->drawPrimitive(PE_IndicatorMenuCheckMark, &check, p, widget);
  }
  QFont font = item->font;
  if (item->menuItemType == QStyleOptionMenuItem::DefaultItem) font.setBold(true);
  p->setFont(font);
  QColor text = item->palette.color(QPalette::Text);
  if (!enabled) text = item->palette.color(QPalette::Disabled, QPalette::Text);
  p->setPen(text);
  // The text starts 6 pixels right of the column, and its last column is r.right() − 3.
  const QRect text_rect(column_right + 6, r.top(), r.right() - column_right - 8, r.height());
  const QStringList parts = item->text.split('\t');
  // Only the first two tab-separated parts are drawn: the label left-aligned with mnemonics, the
  // second part right-aligned.
  p->drawText(text_rect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextShowMnemonic | Qt::TextSingleLine, parts.value(0));
  if (parts.size() > 1)
    p->drawText(text_rect, Qt::AlignVCenter | Qt::AlignRight | Qt::TextSingleLine, parts.value(1));
  p->restore();
}

void OwnerDrawStyle::DrawTab(const QStyleOption* option, QPainter* p, const QWidget* widget) const {
  const auto* tab = qstyleoption_cast<const QStyleOptionTab*>(option);
  // Options that are not tab options get the Fusion drawing.
  if (!tab) return QProxyStyle::drawControl(CE_TabBarTabShape, option, p, widget);
  const bool selected = tab->state & State_Selected;
  // The selected tab is 2 pixels taller at the top, overlapping its neighbours.
  QRect r = tab->rect;
  // The selected tab gains a pixel at the bottom; the others lose 2 at the top.
  if (selected)
    r.adjust(0, 0, 0, 1);
  else
    r.adjust(0, 2, 0, 0);
  // The face colour follows the parent widget's window colour, or the tab's own palette when there
  // is no parent.
  const QColor skin = widget && widget->parentWidget() ? widget->parentWidget()->palette().color(QPalette::Window)
                                                       : tab->palette.color(QPalette::Window);
  // The face fades from 95% (selected) or 90% of that colour at the top to the full colour at the
  // bottom.
  const QColor top = ScaleColour(skin, selected ? 0.95 : 0.9);
  p->save();
  for (int y = r.top(); y <= r.bottom(); y += 2) {
    // For a tab 21 high, t runs from 0 at the top to 0.5 at the 11th row. A 1-pixel tab takes t =
    // 1, which avoids dividing by zero.
    const double t = r.height() > 1 ? double(y - r.top()) / (r.height() - 1) : 1.0;
    const QColor band(static_cast<int>(top.red() + (skin.red() - top.red()) * t),
                      static_cast<int>(top.green() + (skin.green() - top.green()) * t),
                      static_cast<int>(top.blue() + (skin.blue() - top.blue()) * t));
    // The last band is 1 pixel when the height is odd, so nothing is painted below the bottom.
    p->fillRect(QRect(r.left(), y, r.width(), std::min(2, r.bottom() - y + 1)), band);
  }
  // With kTabBase, light is (255, 255, 255) after clamping and dark is (186, 180, 191).
  const QColor light = ScaleColour(kTabBase, 1.5);
  const QColor dark = ScaleColour(kTabBase, 0.75);
  p->setPen(selected ? light : dark);
  p->drawLine(r.topLeft(), r.bottomLeft());
  p->drawLine(r.topLeft(), r.topRight());
  p->setPen(dark);
  p->drawLine(r.topRight(), r.bottomRight());
  p->restore();
}

}  // namespace kv
