#pragma once
// A dialog that shows a web page as its content (dialog 154): the interaction dialog,
// the sliding window's page and the program's local pages. Clicks on page elements
// with the ids "ButtonRefresh", "ButtonCancel" and "ButtonOk" become its commands.
#include <QDialog>

#include <functional>
#include <memory>
#include <string>

#include "KvUi/shell/WebPage.h"

namespace kv {

class CPopupWnd;
class IUrlOpener;
class TimerService;

class CWebDialog : public QDialog, public WebPageEvents {
 public:
  static constexpr int kTemplateId = 154;
  static constexpr int kBrowserId = 155;
  static constexpr int kLocalPage = 157;
  // Template 154's 405 × 203 dialog units, in pixels.
  static constexpr int kTemplateWidth = 608;
  static constexpr int kTemplateHeight = 330;
  // The page's margin inside the dialog, and what fitting adds to the body's size.
  static constexpr int kInset = 5;
  static constexpr int kFitMargin = 22;
  enum Command : int { kOk = 1, kRefresh = 1124, kCancel = 1125, kClose = 1126 };

  struct Options {
    std::string address;  // empty: the service's default page, else the local page
    std::string title;    // empty: the title stays
    int width = 0;        // 0 with height 0: the template's size
    int height = 0;
    int show_delay_ms = 0;
    CPopupWnd* popup = nullptr;  // the popup whose page this is
    std::string user_address;    // replaces "%s" in a ButtonOk's address
    bool scroll_bars_off = false;
  };
  using ClosedHandler = std::function<void(QWidget* window)>;

  CWebDialog(Options options, const WebPageFactory& pages, TimerService& timers, IUrlOpener* opener,
             ClosedHandler on_closed, QWidget* parent = nullptr);
  ~CWebDialog() override;

  // Sizes the dialog, makes its page and starts the navigation; the dialog stays hidden
  // until its page has loaded.
  void OnInitDialog();
  void OnCommand(int command);
  // Queues a command to the dialog.
  void PostCommand(int command);

  // The address of a local page ("qrc:/kvui/pages/<number>.html").
  static std::string ResourcePage(int number);
  // The address the dialog navigates to.
  std::string PageAddress() const;

  // WebPageEvents
  void OnNavigationStarted() override;
  void OnPageLoaded() override;
  void OnNavigationError(int http_status) override;
  void OnTitleChanged(const std::string& title) override;
  void OnElementClicked(const std::string& id, const std::string& name, bool has_name) override;

  int error_status() const { return error_status_; }
  WebPage* page() const { return page_.get(); }
  bool closed() const { return closed_; }
  // The page has loaded and the dialog was fitted to it.
  bool page_ready() const { return page_ready_; }
  const Options& options() const { return options_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void reject() override;

 private:
  void FitToPage(int body_width, int body_height);
  void PageReady();
  void LayoutPage();
  void Close(bool ok);
  int TimerId(int local) const;

  Options options_;
  TimerService& timers_;
  IUrlOpener* opener_;
  ClosedHandler on_closed_;
  std::unique_ptr<WebPage> page_;
  WebPageFactory pages_;
  int error_status_ = 0;
  int timer_base_;
  bool fit_ = true;
  bool centre_ = false;
  bool closed_ = false;
  bool page_ready_ = false;
};

}  // namespace kv
