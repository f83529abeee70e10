#pragma once
// How the program's dialogs open: at least as wide as their title bar needs for the
// whole title, and centred on the window they belong to, or on the screen when that
// window is hidden (the main dialog is) or there is none. A dialog that its code placed
// itself keeps its place.
#include <QObject>

class QDialog;
class QString;
class QWidget;

namespace kv {

class WindowLook : public QObject {
 public:
  // The window manager's share of a title bar: the window's icon and its minimise,
  // maximise and close buttons, with their margins.
  static constexpr int kTitleBarButtons = 128;

  // From now on every dialog of the application opens so (once per program; the
  // application must exist).
  static void Install();
  // The width a title bar needs to show `title` whole (in the bold face title bars use).
  static int TitleBarWidth(const QString& title);
  // Widens the dialog to its title; true when it was narrower.
  static bool FitTitle(QDialog* dialog);
  // Centres the dialog on its parent's window when that one is shown, else on the
  // screen's free area.
  static void Centre(QDialog* dialog);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace kv
