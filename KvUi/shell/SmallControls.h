#pragma once
// Small windows: an icon drawn at a given square size, the splash picture shown while
// the program starts, and the coloured static text.
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QWidget>

namespace kv {

class CIconCtrl : public QWidget {
 public:
  CIconCtrl(const QIcon& icon, int size, QWidget* parent);
  // Puts the control over a dialog item, at its top-left corner.
  void PlaceOver(const QWidget* item);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QIcon icon_;
  int size_;
};

class CSplashWnd : public QWidget {
 public:
  // The picture's size, at most two-thirds of the screen, centred; gone at the first tick
  // of the event loop.
  explicit CSplashWnd(const QPixmap& picture);
  // The product's splash picture (bitmap 178).
  static QPixmap Picture();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap picture_;
};

// A static text in the coloured look (RGB 0, 0, 170).
QLabel* MakeColouredStatic(const QString& text, QWidget* parent);

}  // namespace kv
