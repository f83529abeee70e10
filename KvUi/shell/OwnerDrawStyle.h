#pragma once
// The flat look of the tray menu and of the settings sheet's tabs: a menu with a light
// icon column, a framed and tinted selection and bold default items; tabs in a pale
// base colour with lighter and darker edges, gradient faces in 2-pixel bands and the
// selected tab overlapping its neighbours.
#include <QColor>
#include <QProxyStyle>
#include <QSize>

namespace kv {

// A colour with each channel multiplied by `factor` and kept within 0..255.
QColor ScaleColour(const QColor& colour, double factor);

class OwnerDrawStyle : public QProxyStyle {
 public:
  static inline const QColor kIconColumn{240, 240, 240};
  static inline const QColor kSelectionFrame{49, 106, 197};
  static inline const QColor kSelectionFill{193, 210, 238};
  static inline const QColor kTabBase{248, 240, 255};
  static inline const QColor kColouredStatic{0, 0, 170};
  static constexpr int kIconSize = 16;
  static constexpr int kColumnCell = 20;
  static constexpr int kSeparatorHeight = 5;
  // The alpha of a selected icon's shadow and of a selected or disabled bitmap.
  static constexpr int kShadowAlpha = 40;
  static constexpr int kBitmapAlpha = 50;

  OwnerDrawStyle();

  // A menu item's size for a text of the given extent: width text + 44 (icon 16, cell
  // 20, margin 8), height the largest of 16, the text's and 20, plus 2.
  static QSize MenuItemSize(const QSize& text_extent, bool separator);

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget = nullptr) const override;
  int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr) const override;

 private:
  void DrawMenuItem(const QStyleOption* option, QPainter* painter, const QWidget* widget) const;
  void DrawTab(const QStyleOption* option, QPainter* painter, const QWidget* widget) const;
};

}  // namespace kv
