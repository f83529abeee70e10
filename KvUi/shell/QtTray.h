#pragma once
// The tray icon on a desktop: QSystemTrayIcon (an XEmbed tray or a StatusNotifierItem
// host). Right click builds the menu afresh and shows it at the cursor; double click
// opens the settings sheet. On X11 a tray host that comes or goes is an X event (the
// owner of the selection "_NET_SYSTEM_TRAY_S<n>" changes): the tray reports it without
// looking for one on a timer.
#include <QElapsedTimer>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>

#include <array>
#include <functional>
#include <memory>
#include <string>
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
    // A tray host appeared (true) or went away (false) while the program runs.
    std::function<void(bool available)> on_tray_host_changed;
  };

  explicit QtTray(Callbacks callbacks);
  ~QtTray() override;

  void AddIcon() override;
  void RemoveIcon() override;
  void Update(const TrayModel& model) override;
  void ClosePopups() override;
  void BringPopupForward() override;
  bool NeedsReAdding() const override;
  bool HasHost() const override { return HostAvailable(); }
  // A balloon at the icon; without a tray host a window of its own, which the user
  // closes, and which a later notice updates while it is open. At most kMaxNoticeLines
  // lines show at once: a window lists the others in its details, a balloon says how
  // many more there are and opens that window when clicked.
  void ShowNotice(const std::string& title, const std::string& text, bool warning) override;
  bool IsNoticeShowing() const override;
  // Whether the desktop has a tray host (a window manager's tray or a status-notifier host).
  static bool HostAvailable();

  // The five images: 0 icon 128 (active), 1 icon 135 (inactive), 2..4 the animation
  // frames 144, 145, 146; each a 16x16 picture of its own colour.
  static QIcon Image(int index);
  // The colour that dominates each image.
  static QColor ImageColour(int index);

  // How long a notice's balloon stays.
  static constexpr int kNoticeMs = 20000;
  static constexpr size_t kMaxNoticeLines = 12;

  // Shows the tray menu at the cursor (what a right click does).
  void ShowMenu();
  QMenu* menu() const { return menu_.get(); }

 private:
  Callbacks callbacks_;
  std::unique_ptr<OwnerDrawStyle> style_;  // outlives the menu that uses it
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> menu_;
  // Watches the X events that tell of a tray host; none on other platforms.
  class HostWatch;
  std::unique_ptr<HostWatch> host_watch_;
  bool host_known_ = false;
  bool host_seen_ = false;
  bool check_pending_ = false;
  void CheckHostSoon();
  void ShowNoticeWindow(const std::string& title, const std::string& text, bool warning);
  // The notice window while it is open; when the last balloon came, and what it showed.
  QPointer<QMessageBox> notice_box_;
  QElapsedTimer balloon_shown_;
  struct Notice {
    std::string title, text;
    bool warning = false;
    bool cut = false;  // it had more lines than the balloon shows
  } balloon_notice_;
};

}  // namespace kv
