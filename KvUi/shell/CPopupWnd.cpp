/*
 * Runs the popup's slide on the shared timer service. Create sizes the window, builds the cached
 * gradient and, when asked, a hidden page window. StartSliding starts a 15 ms timer whose OnTick
 * grows the height upward from the fixed bottom edge, holds about four seconds, then shrinks it to
 * zero, hides the popup and tells the owner. Once the page loads, OnPageLoaded shows it instead of
 * the notice, and FollowWithPage keeps it on the popup's geometry. Each paint draws Render's
 * image.
 */
#include "KvUi/shell/CPopupWnd.h"

#include <QFont>
#include <QPainter>

#include <cctype>
#include <cstdlib>

#include "KvUi/shell/CWebDialog.h"
#include "KvUi/shell/QtTray.h"
#include "KvUi/shell/ResourceStrings.h"
#include "KvUi/shell/TimerService.h"
#include "KvUi/shell/UiPorts.h"
#include "common/Brand.h"
#include "platform/ProductSettings.h"

namespace kv {
namespace {

constexpr int kIconPos = 5;
constexpr int kIconSize = 32;
constexpr size_t kMaxNameChars = 30;
// System colours of the notice.
const QColor kWindowFrame(0, 0, 0);
const QColor kDarkShadow(64, 64, 64);
const QColor kButtonHighlight(255, 255, 255);
const QColor kDesktop(0, 78, 152);

// Each popup gets its own slide timer id, so popups sliding at once do not stop each other's
// timer. The first is 2124001, the 999th 2124999 and the 1000th 2124000, and after that the ids
// repeat.
int NextTimerId() {
  static int next = 0;
  return CPopupWnd::kSlideTimer * 1000 + (++next % 1000);
}

}  // namespace

CPopupWnd::CPopupWnd(TimerService& timers, IShellModel* model, ClosedHandler on_closed)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      timers_(timers),
      model_(model),
      on_closed_(std::move(on_closed)),
      timer_id_(NextTimerId()),
      step_(StepForWindowsVersion()) {
  setObjectName("popup");
  // Showing the popup leaves the focus where it was. The opaque attribute holds because paintEvent
  // covers every pixel with Render's image.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

CPopupWnd::~CPopupWnd() {
  // The timer is stopped first because its callback calls OnTick on this object.
  timers_.Stop(timer_id_);
  page_.reset();
}

int CPopupWnd::StepForWindowsVersion() { return ProductSettings::Load().windowsVersion.IsNt() ? 1 : 5; }

bool CPopupWnd::IsActive() const { return model_ && model_->IsActive(); }

void CPopupWnd::Create(const QRect& rect, const Options& options, const WebPageFactory& pages, IUrlOpener* opener) {
  options_ = options;
  const QIcon icon = QtTray::Image(IsActive() ? 0 : 1);
  setWindowIcon(icon);
  // bottom_ stays fixed while the height changes, so the window grows and shrinks upward from the
  // rectangle's bottom edge.
  bottom_ = rect.y() + rect.height();
  height_ = rect.height();
  setGeometry(rect);
  gradient_ = MakeGradient(options_.base_colour, rect.width(), options_.target_height);
  // A page window is made only for a popup that tells its owner or waits for a click, and only
  // with a page address and a factory.
  if (options_.behaviour != kQuitWhenDone && !options_.page_address.empty() && pages) {
    CWebDialog::Options o;
    o.address = options_.page_address;
    o.width = rect.width();
    o.height = options_.target_height;
    o.popup = this;
    o.user_address = options_.user_address;
    o.scroll_bars_off = true;
    page_ = std::make_unique<CWebDialog>(o, pages, timers_, opener, on_closed_);
    page_->OnInitDialog();
    page_->hide();
  }
}

bool CPopupWnd::sliding() const { return timers_.IsRunning(timer_id_); }

void CPopupWnd::StartSliding() {
  if (started_) return;
  started_ = true;
  timers_.Start(timer_id_, std::chrono::milliseconds(kSlideMs), [this] { OnTick(); });
}

void CPopupWnd::SetHeight(int height) {
  height_ = height;
  // At height zero the geometry is left as it was, and the falling stage hides the window in that
  // same tick. Example: bottom_ 700 and height 30 put the top at 670.
  if (height_ > 0) setGeometry(x(), bottom_ - height_, width(), height_);
  FollowWithPage();
}

void CPopupWnd::OnTick() {
  switch (stage_) {
    case kRising:
      // With the default target of 110, a step of 5 takes 22 ticks (about 330 ms) and a step of 1
      // takes 110 ticks. The stage turns to holding in the tick that reaches the target.
      if (height_ < options_.target_height) SetHeight(std::min(height_ + step_, options_.target_height));
      if (height_ >= options_.target_height) stage_ = kHolding;
      break;
    case kHolding:
      // A click-held popup stays here until OnClick stops the timer.
      if (options_.behaviour == kHoldUntilClicked) break;
      ++hold_count_;
      // The fall starts on the 266th holding tick: 266 × 15 + 15 = 4005 exceeds 4000, while 265
      // gives only 3990.
      if (hold_count_ * kSlideMs + kSlideMs > kHoldMs) {
        hold_count_ = 0;
        stage_ = kFalling;
      }
      break;
    case kFalling:
      SetHeight(std::max(height_ - step_, 0));
      if (height_ == 0) {
        timers_.Stop(timer_id_);
        hide();
        if (page_) page_->hide();
        if (options_.behaviour != kQuitWhenDone && on_closed_) on_closed_(this);
      }
      break;
  }
}

void CPopupWnd::OnPageLoaded() {
  if (!page_ || !on_closed_) return;
  hide();
  FollowWithPage();
  page_->show();
  StartSliding();
}

void CPopupWnd::FollowWithPage() {
  if (!page_ || page_->closed()) return;
  page_->setGeometry(geometry());
  page_->raise();
}

void CPopupWnd::DestroyPageWindow() { page_.reset(); }

void CPopupWnd::OnClick() {
  timers_.Stop(timer_id_);
  hide();
  if (options_.behaviour != kQuitWhenDone && on_closed_) on_closed_(this);
}

void CPopupWnd::mousePressEvent(QMouseEvent*) { OnClick(); }
void CPopupWnd::moveEvent(QMoveEvent*) { FollowWithPage(); }
void CPopupWnd::resizeEvent(QResizeEvent*) { FollowWithPage(); }

void CPopupWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawImage(0, 0, Render());
}

// ---------------------------------------------------------------------------------
// The look.

QImage CPopupWnd::MakeGradient(const QColor& base, int width, int target_height) {
  const int h = target_height;
  const int rows = h + h / 4 + h / 3;
  QImage image(std::max(width, 1), std::max(rows, 1), QImage::Format_RGB32);
  image.fill(Qt::white);
  float hue = 0, saturation = 0, lightness = 0;
  base.getHslF(&hue, &saturation, &lightness);
  // For a target of 110: rows = 110 + 27 + 36 = 173. Image rows 0 to 115 get lightness from 57/173
  // to 172/173, and the last 57 rows stay white from the fill.
  for (int y = rows / 3; y < rows; ++y) {
    const QColor c = QColor::fromHslF(hue, saturation, static_cast<float>(y) / static_cast<float>(rows));
    const QRgb rgb = c.rgb();
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y - rows / 3));
    for (int x = 0; x < image.width(); ++x) line[x] = rgb;
  }
  return image;
}

std::vector<std::string> CPopupWnd::NameLines(const std::string& name, const std::string& short_word) {
  // Example: in "Web Accelerator" the only inner capital follows a blank, so the name becomes "WEB
  // ACCELERATOR" and is cut into "WEB" and "ACCELERATOR". In "AB C DE" both blanks are one away
  // from the middle 3, and the strict comparison keeps the one at 2.
  std::string n = name.size() > kMaxNameChars ? short_word : name;
  bool caps = true;
  for (size_t i = 1; i < n.size(); ++i)
    if (std::isupper(static_cast<unsigned char>(n[i])) && n[i - 1] != ' ') caps = false;
  if (caps)
    for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const long middle = static_cast<long>(n.size() / 2);
  long best = -1;
  for (long i = 0; i < static_cast<long>(n.size()); ++i)
    if (n[static_cast<size_t>(i)] == ' ' && (best < 0 || std::labs(i - middle) < std::labs(best - middle))) best = i;
  if (best < 0) return {n};
  return {n.substr(0, static_cast<size_t>(best)), n.substr(static_cast<size_t>(best) + 1)};
}

QImage CPopupWnd::Render() const {
  QImage buffer = gradient_.copy();
  QPainter p(&buffer);
  const QRect square(kIconPos, kIconPos, kIconSize, kIconSize);
  // The three fills leave a black outer ring and, beside the white square, a one-pixel dark grey
  // edge on the right and bottom. The icon then covers the inner square.
  p.fillRect(square.adjusted(-3, -3, 3, 3), kWindowFrame);
  p.fillRect(square.adjusted(-2, -2, 2, 2), kDarkShadow);
  p.fillRect(square.adjusted(-2, -2, 1, 1), kButtonHighlight);
  const bool active = IsActive();
  QtTray::Image(active ? 0 : 1).paint(&p, square);

  QFont font("MS Sans Serif");
  font.setPixelSize(12);
  font.setBold(true);
  p.setFont(font);
  p.setPen(kDesktop);
  const int w = buffer.width();
  // Each text is centred on cx in a box two window widths wide, so long texts are not clipped at
  // the sides. Two name lines sit at 44 and 64, and a single line sits midway at 54.
  auto centred = [&](const std::string& text, int cx, int top) {
    const QString t = QString::fromStdString(text);
    p.drawText(QRect(cx - w, top, 2 * w, 20), Qt::AlignHCenter | Qt::AlignTop, t);
  };
  const auto lines = NameLines(GetBrand().GetProductName(), GetBrand().GetShortName());
  if (lines.size() == 2) {
    centred(lines[0], w / 2 - 1, 44);
    centred(lines[1], w / 2 - 1, 64);
  } else {
    centred(lines[0], w / 2 - 1, 54);
  }
  centred(LoadResString(active ? 1092 : 1093), w / 2, 85);
  return buffer;
}

}  // namespace kv
