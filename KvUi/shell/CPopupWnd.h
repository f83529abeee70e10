#pragma once
// The small window that slides up from the bottom-right corner of the screen, stays a
// few seconds and slides down again: a plain notice (product name, state) on a colour
// gradient, or the page of the service's sliding window shown in its place.
#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KvUi/shell/WebPage.h"

namespace kv {

class CWebDialog;
class IShellModel;
class IUrlOpener;
class TimerService;

class CPopupWnd : public QWidget {
 public:
  static constexpr int kSlideTimer = 2124;
  static constexpr int kSlideMs = 15;
  static constexpr int kHoldMs = 4000;
  static constexpr int kPageLoadedCommand = 32876;
  static constexpr int kDefaultTargetHeight = 110;

  enum Behaviour : int {
    kQuitWhenDone = 0,  // ends quietly
    kTellOwner = 1,     // tells the owner when done
    kHoldUntilClicked = 2,
  };
  enum Stage : int { kRising = 1, kHolding = 2, kFalling = 3 };

  struct Options {
    int target_height = kDefaultTargetHeight;
    int behaviour = kQuitWhenDone;
    std::string page_address;
    std::string user_address;
    // The product's base colour of the gradient (the active caption's colour).
    QColor base_colour = QColor(0, 84, 227);
  };
  // The owner learns of the popup's closing (and its page window's) with the window.
  using ClosedHandler = std::function<void(QWidget* window)>;

  CPopupWnd(TimerService& timers, IShellModel* model, ClosedHandler on_closed);
  ~CPopupWnd() override;

  // Places the window at `rect` and builds its gradient and, for a page, its hidden
  // page window (made by `pages`, opening addresses through `opener`).
  void Create(const QRect& rect, const Options& options, const WebPageFactory& pages = {},
              IUrlOpener* opener = nullptr);
  // Starts the slide once; later calls do nothing.
  void StartSliding();
  // One tick of the slide timer.
  void OnTick();
  // The page window's page has loaded (command 32876).
  void OnPageLoaded();
  // A click on the popup.
  void OnClick();

  // The notice as drawn: the gradient with the icon, the name and the state.
  QImage Render() const;
  // The gradient of a window `width` pixels wide for a target height h: h + h/4 + h/3
  // rows, from the base colour's hue at a third of full lightness down to white.
  static QImage MakeGradient(const QColor& base, int width, int target_height);
  // The lines of the name: the short word for names over 30 characters; all capitals
  // when every capital after the first character follows a blank; cut at the blank
  // nearest the middle (the first of two equally near).
  static std::vector<std::string> NameLines(const std::string& name, const std::string& short_word);
  // The slide's step in pixels: 1 on the NT family, 5 on Windows 9x.
  static int StepForWindowsVersion();

  int stage() const { return stage_; }
  int hold_count() const { return hold_count_; }
  int behaviour() const { return options_.behaviour; }
  int current_height() const { return height_; }
  int target_height() const { return options_.target_height; }
  bool sliding() const;
  CWebDialog* page_window() const { return page_.get(); }
  // Destroys the page window (after it closed).
  void DestroyPageWindow();
  const QImage& gradient() const { return gradient_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void moveEvent(QMoveEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void SetHeight(int height);
  void FollowWithPage();
  bool IsActive() const;

  TimerService& timers_;
  IShellModel* model_;
  ClosedHandler on_closed_;
  Options options_;
  QImage gradient_;
  std::unique_ptr<CWebDialog> page_;
  int timer_id_;
  int step_;
  int stage_ = kRising;
  int hold_count_ = 0;
  int height_ = 0;
  int bottom_ = 0;  // the bottom edge, one past the last row
  bool started_ = false;
};

}  // namespace kv
