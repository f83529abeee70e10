/*
 * Implements the per-browser event sink. Connect advises on the browser's events, and Invoke
 * stamps each event with the tick counter. Invoke also reconnects the document window's events as
 * documents change, and runs the ad-window check and the media scan. Mouse and key hooks stamp
 * user actions the same way. When the page asks for a new window, OnNewWindow weighs the latest
 * page event against the latest user action through AllowNewWindow, counts and announces each
 * block, and Invoke writes the answer into the event's cancel flag. Disconnect undoes the
 * subclass, both advises and the media handler, in that order.
 */
#include "KvrlnBrsrCtrl/CWinSink.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "KvrlnBrsrCtrl/AdWindow.h"
#include "KvrlnBrsrCtrl/AddinModule.h"
#include "KvrlnBrsrCtrl/BlockedSound.h"
#include "KvrlnBrsrCtrl/DebugTrace.h"
#include "KvrlnBrsrCtrl/NotifyUi.h"
#include "KvrlnBrsrCtrl/PopupDecision.h"
#include "KvrlnBrsrCtrl/ProxyRefresh.h"
#include "KvrlnBrsrCtrl/ThreadSinks.h"
#include "platform/Clock.h"
#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"

namespace kv::addin {
namespace {

constexpr int32_t kDispidProgressChange = 108;
constexpr int64_t kUiBlockedPopup = -800;
// Milliseconds within which download and navigation stamps count as part of leaving the page;
// OnBeforeUnload compares tick differences against it.
constexpr uint32_t kLeavingMs = 200;

// A value of the machine's product key; 0 when missing or unreadable.
uint32_t Setting(const char* name) {
  // The key is opened again on each call, so a changed setting applies to the next popup without a
  // restart.
  auto key = RegistryKey::Open(RegistryHive::LocalMachine, ProductKeyPath());
  if (!key) return 0;
  auto v = key->GetDword(name);
  return v ? *v : 0;
}

// The later of two tick counts, by unsigned difference from now (the counter wraps).
uint32_t Latest(uint32_t now, std::initializer_list<uint32_t> ticks) {
  // Zero ticks mean "never happened" and are skipped; with none left the result is 0. Example: now
  // 1000 with ticks 900 and 950 gives ages 100 and 50, so 950 wins. After a wrap, now 5 and tick
  // 0xFFFFFFF0 still give age 21.
  uint32_t best = 0, bestAge = UINT32_MAX;
  bool any = false;
  for (uint32_t t : ticks) {
    if (!t) continue;
    uint32_t age = now - t;
    if (!any || age < bestAge) best = t, bestAge = age, any = true;
  }
  return best;
}

}  // namespace

CWinSink::CWinSink() : lock_(Module()) {
  Trace("Created CWinSink %p ,ThreadId 0x%x \n", static_cast<void*>(this), CurrentThreadId());
}

CWinSink::~CWinSink() {
  Disconnect();
  Trace("Deleting CWinSink ,ThreadId 0x%x \n", CurrentThreadId());
}

HRESULT CWinSink::QueryInterface(const Guid& iid, void** out) {
  // The two event interfaces are answered with the IDispatch part, so the connection points accept
  // this object as their sink.
  if (out && (iid == DIID_DWebBrowserEvents2 || iid == DIID_HTMLWindowEvents2)) {
    *out = static_cast<IDispatch*>(this);
    AddRefImpl();
    return S_OK;
  }
  return QueryInterfaceOf<IDispatch>(this, iid, out);
}

HRESULT CWinSink::Connect(IWebBrowser2* browser) {
  if (!browser) return E_POINTER;
  browser_ = ComPtr<IWebBrowser2>(browser);
  // An embedded browser may have no window yet; AdoptEmbeddingWindow fills browserWindow_ later in
  // that case.
  browser_->GetHwnd(&browserWindow_);
  auto container = browser_.As<IConnectionPointContainer>();
  if (!container) return E_NOINTERFACE;
  HRESULT hr = container->FindConnectionPoint(DIID_DWebBrowserEvents2, browserEvents_.Put());
  if (Failed(hr)) return hr;
  return browserEvents_->Advise(static_cast<IDispatch*>(this), &browserCookie_);
}

void CWinSink::AdoptEmbeddingWindow(HWND hwnd) {
  // Only the first window is taken, and only while the browser has none.
  if (browserWindow_ || !IsWindow(hwnd)) return;
  browserWindow_ = subclassed_ = hwnd;
  // The subclass holds the sink (and with it the library) while it is in place.
  auto old = std::make_shared<WindowProc>();
  ComPtr<CWinSink> self(this);
  *old = SetWindowProc(hwnd, [self, old](HWND h, uint32_t msg, WPARAM w, LPARAM l) -> LRESULT {
    if (msg == WM_DESTROY || msg == WM_MDIDESTROY) {
      // Copied to locals first: ReleaseEmbeddingWindow restores the old procedure, which drops
      // this lambda and its captures before the message is passed on.
      const WindowProc previous = *old;
      const ComPtr<CWinSink> sink = self;
      sink->ReleaseEmbeddingWindow();
      return CallWindowProc(previous, h, msg, w, l);
    }
    return CallWindowProc(*old, h, msg, w, l);
  });
  embeddingProc_ = std::move(old);
}

void CWinSink::ReleaseEmbeddingWindow() {
  if (!subclassed_) return;
  // Cleared before the procedure is restored, so a second call (from the destroy message and from
  // Disconnect) does nothing.
  const HWND hwnd = std::exchange(subclassed_, 0);
  if (browserWindow_ == hwnd) browserWindow_ = 0;
  auto previous = std::move(embeddingProc_);
  // Putting the old procedure back drops the subclass and its hold on this sink.
  if (previous) SetWindowProc(hwnd, *previous);
}

void CWinSink::OnWindowDestroyed(HWND hwnd) {
  // The subclassed window is left to its own WM_DESTROY handling, which also restores the
  // procedure.
  if (hwnd && hwnd == browserWindow_ && hwnd != subclassed_) browserWindow_ = 0;
}

void CWinSink::Disconnect() {
  // The subclass goes first because it holds a reference to this sink.
  ReleaseEmbeddingWindow();
  DisconnectDocument();
  media_->Clear();
  if (browserEvents_) browserEvents_->Unadvise(browserCookie_);
  browserEvents_.Reset();
  browser_.Reset();
}

void CWinSink::ConnectDocument() {
  if (!browser_) return;
  ComPtr<IDispatch> disp;
  if (Failed(browser_->GetDocument(disp.Put())) || !disp) return;
  auto doc = disp.As<IHTMLDocument2>();
  if (!doc) return;
  ComPtr<IHTMLWindow2> window;
  if (Failed(doc->GetParentWindow(window.Put())) || !window) return;
  auto unk = window.As<IUnknown>();
  // The same window object, compared by IUnknown identity, keeps its existing advise instead of
  // being advised twice.
  if (documentWindow_ && documentWindow_.Get() == unk.Get()) return;  // already connected
  DisconnectDocument();
  auto container = window.As<IConnectionPointContainer>();
  if (!container) return;
  ComPtr<IConnectionPoint> cp;
  if (Failed(container->FindConnectionPoint(DIID_HTMLWindowEvents2, cp.Put()))) return;
  // The cookie and pointers are stored only after Advise succeeds, so DisconnectDocument never
  // unadvises a failed connection.
  if (Failed(cp->Advise(static_cast<IDispatch*>(this), &documentCookie_))) return;
  documentEvents_ = cp;
  documentWindow_ = unk;
}

void CWinSink::DisconnectDocument() {
  if (documentEvents_) documentEvents_->Unadvise(documentCookie_);
  documentEvents_.Reset();
  documentWindow_.Reset();
}

uint32_t CWinSink::LastEvent() const {
  return Latest(TimeGetTime(), {dwNavigateComplete2, dwProgressChange, dwOnLoad, dwOnBeforeUnload, dwOnUnload});
}

uint32_t CWinSink::LastUserAction() const {
  return Latest(TimeGetTime(), {dwLeftMouseUp, dwRightMouseUp, dwLastCharPressed});
}

void CWinSink::OnBeforeUnload(uint32_t now) {
  // Refreshed first: the document may have changed under the same window.
  DisconnectDocument();
  ConnectDocument();
  // Example: now 5000 with download begin 4900 and complete 4950, both under 200 ms old, counts as
  // leaving. Once either stamp is 200 ms old or more, leaving needs BeforeNavigate2 to be over 200
  // ms old. A zero stamp counts as old.
  if (now - dwDownloadBegin >= kLeavingMs || now - dwDownloadComplete >= kLeavingMs) {
    leavingPattern_ = now - dwBeforeNavigate2 > kLeavingMs;
  } else {
    leavingPattern_ = true;
  }
  dwOnBeforeUnload = now;
}

void CWinSink::CheckAdWindow() {
  if (!browser_) return;
  ComPtr<IDispatch> disp;
  if (Failed(browser_->GetDocument(disp.Put())) || !disp) return;
  auto doc = disp.As<IHTMLDocument2>();
  std::string url;
  if (!doc || Failed(doc->GetUrl(&url)) || url.empty()) return;
  int adClass = AdWindowClass(AdRules::BuiltIn(), url);
  // Quit closes this browser when the rules for the page's URL, the number of browser windows and
  // whether this window got the last click call for it.
  if (ShouldCloseAdWindow(adClass, BrowserWindowCount(), LastClickedBrowser() == browserWindow_)) {
    browser_->Quit();
  }
}

HRESULT CWinSink::Invoke(int32_t dispid, DispParams& params, Variant*) {
  const uint32_t now = TimeGetTime();
  switch (dispid) {
    case DISPID_BEFORENAVIGATE2:
      dwBeforeNavigate2 = now;
      break;
    case DISPID_DOWNLOADBEGIN:
      // dwStart follows every download, navigation and progress event.
      dwDownloadBegin = dwStart = now;
      // Counts begin events; DownloadComplete lowers it again.
      ++downloads_;
      break;
    case DISPID_NAVIGATECOMPLETE2:
      dwNavigateComplete2 = dwStart = now;
      ConnectDocument();
      if (params.size() > 1) {
        const std::string* url = params[1].AsText();
        if (url && !url->empty()) CheckAdWindow();
      }
      break;
    case DISPID_DOCUMENTCOMPLETE: {
      dwDocumentComplete = dwStart = now;
      documentComplete_ = true;
      // The first argument is the frame whose document finished; only the top browser, or an
      // unnamed one, reconnects and rescans media.
      IUnknown* which = params.empty() ? nullptr : params[0].AsUnknown();
      auto top = browser_.As<IUnknown>();
      if (!which || (top && which == top.Get())) {
        ConnectDocument();
        media_->Scan(browser_.Get());
      }
      break;
    }
    case DISPID_DOWNLOADCOMPLETE:
      dwDownloadComplete = dwStart = now;
      --downloads_;
      ConnectDocument();
      break;
    case kDispidProgressChange:
      dwProgressChange = dwStart = now;
      break;
    case DISPID_ONQUIT:
      Trace("OnQuit\n");
      break;
    case DISPID_NEWWINDOW2: {
      bool cancel = OnNewWindow();
      for (auto& p : params) {
        // Every by-reference bool argument receives the answer, so the browser sees the cancel
        // wherever it sits in the list.
        if (bool* c = p.AsBoolRef()) *c = cancel;
      }
      break;
    }
    case DISPID_HTMLWINDOWEVENTS2_ONLOAD:
      dwOnLoad = now;
      break;
    case DISPID_HTMLWINDOWEVENTS2_ONUNLOAD:
      dwOnUnload = now;
      // The window's events end with its document; the next NavigateComplete2, DownloadComplete or
      // DocumentComplete reconnects.
      DisconnectDocument();
      break;
    case DISPID_HTMLWINDOWEVENTS2_ONBEFOREUNLOAD:
      OnBeforeUnload(now);
      break;
    default:
      break;
  }
  return S_OK;
}

void CWinSink::OnMouseClick(uint32_t message, const MouseHookInfo& info) {
  const uint32_t now = TimeGetTime();
  switch (info.hitTest) {
    case HTCLIENT: Trace("HTCLIENT\n"); break;
    case HTSYSMENU: Trace("HTSYSMENU\n"); break;
    case HTMENU: Trace("HTMENU\n"); break;
    default: break;
  }
  // Any message but WM_LBUTTONUP counts as a right-button release; the other button's stamp is
  // zeroed so only the latest click is seen.
  if (message == WM_LBUTTONUP) {
    dwLeftMouseUp = now;
    dwRightMouseUp = 0;
  } else {
    dwRightMouseUp = now;
    dwLeftMouseUp = 0;
  }
  // How long after the latest page event the user acted, e.g. 300 when the event was at 1200 and
  // the click at 1500.
  dwActionAfterEvent = now - LastEvent();
  shift_ = GetKeyState(VK_SHIFT) < 0;
}

void CWinSink::OnKeyDown(int vk) {
  const uint32_t now = TimeGetTime();
  lastKey_ = vk;
  dwLastCharPressed = now;
  dwActionAfterEvent = now - LastEvent();
  // Shift+F5 and Shift+F7 refresh the page through the proxy; a negative key state means Shift is
  // down.
  if (GetKeyState(VK_SHIFT) < 0 && (vk == VK_F5 || vk == VK_F7)) {
    RefreshThroughProxy(browser_.Get(), vk == VK_F5 ? kRefreshF5 : kRefreshF7);
  }
}

bool CWinSink::OnNewWindow() {
  const uint32_t now = TimeGetTime();
  dwNewWindow2 = now;
  // Each request is decided afresh: an earlier cancel does not carry over.
  decision_ = true;
  // With KillPopups off, the window is allowed unless suppressAlways_ is set.
  if (Setting("KillPopups") != 0) {
    PopupTimes t;
    t.now = now;
    t.lastEvent = LastEvent();
    t.lastUserAction = LastUserAction();
    t.onUnload = dwOnUnload;
    t.onBeforeUnload = dwOnBeforeUnload;
    t.leavingPattern = leavingPattern_;
    // The aggressiveness setting picks the level AllowNewWindow applies to the collected times.
    decision_ = AllowNewWindow(t, PopupLevelOf(Setting("PopupAggress")));
  }
  // Each block raises the counter, tells the UI the new count and, when enabled, plays the sound;
  // decision_ ends false so the request is cancelled.
  if (!decision_ || suppressAlways_) {
    ++blocked_;
    NotifyUiFromAddin(kUiBlockedPopup, blocked_, false);
    if (Setting("BlockSoundEnable") != 0) PlayBlockedPopupSound();
    decision_ = false;
  }
  Trace("Decision %s\n", decision_ ? "don't suppress" : "suppress");
  return !decision_;
}

}  // namespace kv::addin
