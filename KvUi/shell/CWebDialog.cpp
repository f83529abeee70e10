/*
 * Shows a web page as the dialog's content. OnInitDialog sizes the dialog, makes the page through
 * the factory and starts navigation; when the page has loaded, the MeasureBody callback fits the
 * dialog to the body and PageReady either shows the dialog, or for a popup's page tells the popup,
 * optionally after a timer delay. Page element clicks and navigation errors become commands queued
 * through PostCommand and handled in OnCommand. Close and kClose set closed_ once and call
 * on_closed_. Timer ids are offsets from a per-dialog base, so several dialogs can use the same
 * TimerService.
 */
#include "KvUi/shell/CWebDialog.h"

#include <QGuiApplication>
#include <QMetaObject>
#include <QResizeEvent>
#include <QScreen>

#include "KvUi/shell/CPopupWnd.h"
#include "KvUi/shell/QtTray.h"
#include "KvUi/shell/TimerService.h"
#include "KvUi/shell/UrlOpener.h"
#include "common/Brand.h"

namespace kv {
namespace {

enum : int { kShowTimer = 1001, kReadyTimer = 1002 };

// The first call gives 0x200000 + 0x10000 = 0x210000, so that dialog's show timer is 0x210000 +
// 1001; on the 256th call the counter wraps to 0 and the bases repeat.
int NextTimerBase() {
  static int next = 0;
  return 0x200000 + 0x10000 * (++next % 0x100);
}

}  // namespace

CWebDialog::CWebDialog(Options options, const WebPageFactory& pages, TimerService& timers, IUrlOpener* opener,
                       ClosedHandler on_closed, QWidget* parent)
    : QDialog(parent),
      options_(std::move(options)),
      timers_(timers),
      opener_(opener),
      on_closed_(std::move(on_closed)),
      pages_(pages),
      timer_base_(NextTimerBase()) {
  setObjectName("webdialog-154");
  // A popup's page is a frameless tool window that stays on top.
  if (options_.popup) setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
}

CWebDialog::~CWebDialog() {
  // The timer callbacks capture this, so both timers are stopped before the object goes away.
  timers_.Stop(TimerId(kShowTimer));
  timers_.Stop(TimerId(kReadyTimer));
  page_.reset();
}

int CWebDialog::TimerId(int local) const { return timer_base_ + local; }

std::string CWebDialog::ResourcePage(int number) { return "qrc:/kvui/pages/" + std::to_string(number) + ".html"; }

std::string CWebDialog::PageAddress() const {
  // Order: the given address, then the brand's default page, then local page 157.
  if (!options_.address.empty()) return options_.address;
  const std::string fallback = GetBrand().GetDefaultPage();
  return fallback.empty() ? ResourcePage(kLocalPage) : fallback;
}

void CWebDialog::OnInitDialog() {
  setWindowIcon(QtTray::Image(0));
  if (!options_.title.empty()) setWindowTitle(QString::fromStdString(options_.title));
  // A given size needs both sides positive and is centred on the primary screen; otherwise the
  // template size is used at the current position.
  if (options_.width > 0 && options_.height > 0) {
    resize(options_.width, options_.height);
    if (QScreen* screen = QGuiApplication::primaryScreen())
      move(screen->availableGeometry().center() - rect().center());
  } else {
    resize(kTemplateWidth, kTemplateHeight);
  }
  if (pages_) page_ = pages_(this, *this);
  if (!page_) return;  // without a page the dialog stays empty
  page_->SetScrollBarsShown(!options_.scroll_bars_off);
  // The first layout keeps a kInset margin; later resizes go through LayoutPage, which fills the
  // whole rect.
  page_->widget()->setGeometry(rect().adjusted(kInset, kInset, -kInset, -kInset));
  page_->widget()->show();
  page_->Navigate(PageAddress());
}

void CWebDialog::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  LayoutPage();
}

void CWebDialog::LayoutPage() {
  if (!page_) return;
  QRect r = rect();
  // A popup's page takes the popup's target height, not the dialog's.
  if (options_.popup) r.setHeight(options_.popup->target_height());
  page_->widget()->setGeometry(r);
}

void CWebDialog::PostCommand(int command) {
  // The command runs later from the event loop, not inside the page event handler that asked for
  // it.
  QMetaObject::invokeMethod(this, [this, command] { OnCommand(command); }, Qt::QueuedConnection);
}

void CWebDialog::OnCommand(int command) {
  switch (command) {
    case kRefresh:
      if (page_) page_->Navigate(PageAddress());
      raise();
      activateWindow();
      break;
    case kCancel:
      Close(false);
      break;
    // kClose only hides: it sets no dialog result, shows the popup again and reports the close.
    case kClose:
      if (closed_) break;
      closed_ = true;
      hide();
      if (options_.popup) options_.popup->show();
      if (on_closed_) on_closed_(this);
      break;
    case kOk:
      Close(true);
      break;
    default:
      break;
  }
}

void CWebDialog::Close(bool ok) {
  if (closed_) return;
  closed_ = true;
  done(ok ? QDialog::Accepted : QDialog::Rejected);
  hide();
  if (on_closed_) on_closed_(this);
}

// Escape and the close button become kCancel, then Close(false).
void CWebDialog::reject() { OnCommand(kCancel); }

// ---------------------------------------------------------------------------------
// The page's events.

void CWebDialog::OnNavigationStarted() { error_status_ = 0; }

// The HTTP status stays readable through error_status(); the dialog closes through a queued
// kClose.
void CWebDialog::OnNavigationError(int http_status) {
  error_status_ = http_status;
  PostCommand(kClose);
}

void CWebDialog::OnTitleChanged(const std::string& title) { setWindowTitle(QString::fromStdString(title)); }

void CWebDialog::OnPageLoaded() {
  if (!page_ || closed_) return;
  page_->MeasureBody([this](int w, int h) {
    FitToPage(w, h);
    PageReady();
  });
}

// Example: a 700 × 400 body needs 722 × 422; with a 608 × 330 dialog and a smaller page widget,
// the dialog becomes 722 × 422, capped to the screen's available area.
void CWebDialog::FitToPage(int body_width, int body_height) {
  if (body_width <= 0 || body_height <= 0 || !fit_ || !page_) return;
  // A given size stays; otherwise the dialog takes the page's size, within the screen.
  if (options_.width > 0 && options_.height > 0) return;
  const int need_w = body_width + kFitMargin;
  const int need_h = body_height + kFitMargin;
  const QSize have = page_->widget()->size();
  // Compared against the page widget's size, which is smaller than the dialog by the inset.
  if (have.width() >= need_w && have.height() >= need_h) return;
  QSize size(std::max(need_w, width()), std::max(need_h, height()));
  if (QScreen* screen = QGuiApplication::primaryScreen()) size = size.boundedTo(screen->availableGeometry().size());
  resize(size);
  if (centre_) {
    if (QScreen* screen = QGuiApplication::primaryScreen())
      move(screen->availableGeometry().center() - rect().center());
  }
}

void CWebDialog::PageReady() {
  page_ready_ = true;
  const auto delay = std::chrono::milliseconds(options_.show_delay_ms);
  if (options_.popup) {
    auto ready = [this] {
      // Stopping the timer inside its own callback makes it fire once; closed_ is checked because
      // the dialog may close during the delay.
      timers_.Stop(TimerId(kReadyTimer));
      if (!closed_ && options_.popup) options_.popup->OnPageLoaded();
    };
    if (delay.count() == 0)
      ready();
    else
      timers_.Start(TimerId(kReadyTimer), delay, ready);
    return;
  }
  // A dialog already on screen, as after a refresh, is not shown again or delayed.
  if (isVisible()) return;
  auto show_now = [this] {
    timers_.Stop(TimerId(kShowTimer));
    if (closed_) return;
    show();
    raise();
  };
  if (delay.count() == 0)
    show_now();
  else
    timers_.Start(TimerId(kShowTimer), delay, show_now);
}

void CWebDialog::OnElementClicked(const std::string& id, const std::string& name, bool has_name) {
  if (closed_) return;
  if (id == "ButtonRefresh") {
    PostCommand(kRefresh);
  } else if (id == "ButtonCancel") {
    PostCommand(kCancel);
  } else if (id == "ButtonOk") {
    std::string url = name;
    if (has_name && !options_.user_address.empty()) {
      // The search resumes after the inserted text, so a "%s" inside user_address is not expanded
      // again; "a=%s&b=%s" with user_address "me" gives "a=me&b=me".
      for (size_t at = url.find("%s"); at != std::string::npos; at = url.find("%s", at + options_.user_address.size()))
        url.replace(at, 2, options_.user_address);
    }
    // Only web addresses are opened: the page comes from outside.
    if (has_name && opener_ && IsWebAddress(url)) (void)opener_->Open(url);
    // kOk is queued whether or not an address was opened.
    PostCommand(kOk);
  }
}

}  // namespace kv
