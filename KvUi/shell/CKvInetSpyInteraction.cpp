// The timed jobs' interaction windows: the service's sliding window, its web dialog
// and the plain notice.
#include <QGuiApplication>
#include <QScreen>

#include "KvUi/shell/CKvInetSpy.h"
#include "KvUi/shell/CPopupWnd.h"
#include "KvUi/shell/CWebDialog.h"

namespace kv {
namespace {

constexpr int kDefaultSide = 150;
constexpr int kRightGap = 5;
constexpr int kBottomGap = 40;
constexpr int kStartHeight = 2;
constexpr int kDialogShowDelayMs = 7000;

// A popup's first rectangle at the desktop's bottom-right corner.
QRect CornerRect(int width) {
  // 1024×768 at the origin is used when there is no primary screen.
  QRect desk(0, 0, 1024, 768);
  if (QScreen* screen = QGuiApplication::primaryScreen()) desk = screen->availableGeometry();
  const int right = desk.x() + desk.width() - kRightGap;
  const int bottom = desk.y() + desk.height() - kBottomGap;
  // For example, an available area of 0,0,1920,1040 with width 150 gives x 1765, y 998, 150 wide
  // and 2 high.
  return QRect(right - width, bottom - kStartHeight, width, kStartHeight);
}

}  // namespace

void CKvInetSpy::ReadInteractionFlags() {
  sliding_flag_ = false;
  dialog_flag_ = false;
  // A feature switch from the port overrides the profile's own module setting.
  const bool on = ports_.feature_enabled ? ports_.feature_enabled("Interaction") : profile_.IsModuleEnabled("Interaction");
  if (!on) return;
  sliding_flag_ = !profile_.GetSlidingWindowUrl().empty();
  if (profile_.GetDialogUrl().empty() || profile_.GetDFrequency() == 0) return;
  const auto shown = ReadTime("DShow");
  // Due when never shown, or when the frequency in days has passed since the last showing. For
  // example, shown at T with frequency 3 gives T + 259200.
  dialog_flag_ = !shown || Now() >= *shown + static_cast<int64_t>(profile_.GetDFrequency()) * 86400;
}

void CKvInetSpy::RunInteraction() {
  // The window's address travels as a number. OnWindowClosed only compares it with the live
  // windows and never dereferences it.
  auto closed = [this](QWidget* w) { PostCommand(kWindowClosed, static_cast<int64_t>(reinterpret_cast<intptr_t>(w))); };
  if (sliding_flag_ && !popup_) {
    const int width = profile_.GetSWWidth() != 0 ? profile_.GetSWWidth() : kDefaultSide;
    CPopupWnd::Options o;
    o.target_height = profile_.GetSWHeight() != 0 ? profile_.GetSWHeight() : kDefaultSide;
    o.behaviour = profile_.GetSWBehaviour() != 0 ? profile_.GetSWBehaviour() : CPopupWnd::kTellOwner;
    o.page_address = FillAddress(profile_.GetSlidingWindowUrl(), ports_.user_address);
    o.user_address = ports_.user_address;
    // Without a page address the popup falls back to kTellOwner.
    if (o.page_address.empty()) o.behaviour = CPopupWnd::kTellOwner;
    popup_ = std::make_unique<CPopupWnd>(timers_, ports_.model, closed);
    popup_->Create(CornerRect(width), o, ports_.web_pages, ports_.opener);
    // Hidden until its page has loaded.
  }
  if (dialog_flag_ && !interaction_dlg_ && ports_.web_pages) {
    CWebDialog::Options o;
    o.width = profile_.GetDWidth();
    o.height = profile_.GetDHeight();
    o.title = "  ";
    o.address = FillAddress(profile_.GetDialogUrl(), ports_.user_address);
    o.user_address = ports_.user_address;
    o.show_delay_ms = kDialogShowDelayMs;
    // The time is written when the dialog is made, so the frequency counts from this showing.
    WriteTime("DShow", Now());
    interaction_dlg_ = std::make_unique<CWebDialog>(o, ports_.web_pages, timers_, ports_.opener, closed);
    interaction_dlg_->OnInitDialog();
  }
  // With no sliding window configured, the plain notice is shown and slides at once.
  if (!sliding_flag_ && !popup_) {
    CPopupWnd::Options o;
    o.behaviour = CPopupWnd::kTellOwner;
    o.target_height = CPopupWnd::kDefaultTargetHeight;
    popup_ = std::make_unique<CPopupWnd>(timers_, ports_.model, closed);
    popup_->Create(CornerRect(kDefaultSide), o);
    popup_->show();
    popup_->StartSliding();
  }
}

void CKvInetSpy::OnWindowClosed(int64_t window) {
  const auto* w = reinterpret_cast<const QWidget*>(static_cast<intptr_t>(window));
  if (interaction_dlg_ && w == interaction_dlg_.get()) {
    // Removing "DShow" makes the next ReadInteractionFlags treat the dialog as never shown.
    DeleteValue("DShow");
    interaction_dlg_.reset();
  } else if (popup_ && popup_->page_window() && w == popup_->page_window()) {
    // Only the page window goes; the popup itself stays and slides again.
    popup_->DestroyPageWindow();
    popup_->StartSliding();
  } else if (popup_ && w == popup_.get()) {
    popup_.reset();
  }
}

void CKvInetSpy::CloseInteractionWindows() {
  interaction_dlg_.reset();
  popup_.reset();
}

}  // namespace kv
