#pragma once
// The tray icon on a desktop: QSystemTrayIcon (an XEmbed tray or a StatusNotifierItem
// host). Right click builds the menu afresh and shows it at the cursor; double click
// opens the settings sheet.
#include <QIcon>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "KvUi/shell/UiPorts.h"

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace kv {
class OwnerDrawStyle;
}

namespace kv {

class QtTray : public ITray {
 public:
  struct Callbacks {
    std::function<std::vector<TrayMenuItem>()> build_menu;
    std::function<void(int command)> on_command;
    std::function<bool()> is_busy;
    std::function<void()> on_double_click;
    // The program's main window: it is no popup, and ClosePopups leaves it.
    std::function<QWidget*()> main_window;
    // The icon was to be shown but the desktop has no tray host to show it.
    std::function<void()> on_no_tray_host;
  };

  explicit QtTray(Callbacks callbacks);
  ~QtTray() override;

  void AddIcon() override;
  void RemoveIcon() override;
  void Update(const TrayModel& model) override;
  void ClosePopups() override;
  void BringPopupForward() override;
  bool NeedsReAdding() const override;
  // Whether the desktop has a tray host (a window manager's tray or a status-notifier host).
  static bool HostAvailable();

  // The five images: 0 icon 128 (active), 1 icon 135 (inactive), 2..4 the animation
  // frames 144, 145, 146; each a 16x16 picture of its own colour.
  static QIcon Image(int index);
  // The colour that dominates each image.
  static QColor ImageColour(int index);

  // Shows the tray menu at the cursor (what a right click does).
  void ShowMenu();
  QMenu* menu() const { return menu_.get(); }

 private:
  Callbacks callbacks_;
  std::unique_ptr<OwnerDrawStyle> style_;  // outlives the menu that uses it
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> menu_;
};

}  // namespace kv
