#pragma once
// The skinned look of the settings pages: the skin picture stretched over a page's
// client area on a button-face ground (the stretched copy kept while the size stays the
// same), and every child drawn over the part of the skin behind it (transparent text
// background; group boxes draw their captions over the skin). Installed as an event
// filter on the page.
#include <QObject>
#include <QPixmap>
#include <QSize>

class QWidget;

namespace kv {

class SkinPainter : public QObject {
 public:
  // Skins `page` and its current children; the painter belongs to the page.
  static SkinPainter* Apply(QWidget* page, const QPixmap& skin);
  // How many times the stretched copy was made (it is kept while the size stays).
  int scalings() const { return scalings_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  SkinPainter(QWidget* page, const QPixmap& skin);

  QWidget* page_;
  QPixmap skin_;
  QPixmap scaled_;
  int scalings_ = 0;
};

}  // namespace kv
