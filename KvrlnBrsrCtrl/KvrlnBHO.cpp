/*
 * Attaches the helper object to a browser site. SetSite finds the IWebBrowser2 either directly on
 * the site or through the site's service provider. It connects a new CWinSink to that browser and
 * registers the sink with the calling thread's hook tables. In the media player host it also adds
 * the browser window to MediaHostHooks. LetGo undoes all of this and runs at the start of every
 * SetSite, on a failed connect and in the destructor, so a null site or a re-site begins with
 * nothing held.
 */
#include "KvrlnBrsrCtrl/KvrlnBHO.h"

#include "KvrlnBrsrCtrl/AddinModule.h"
#include "KvrlnBrsrCtrl/MediaHostHooks.h"
#include "KvrlnBrsrCtrl/ThreadSinks.h"

namespace kv::addin {

KvrlnBHO::KvrlnBHO() : lock_(Module()) {}

KvrlnBHO::~KvrlnBHO() { LetGo(); }

// There are no dispatch members: every dispid is answered with DISP_E_MEMBERNOTFOUND.
HRESULT KvrlnBHO::Invoke(int32_t, DispParams&, Variant*) { return DISP_E_MEMBERNOTFOUND; }

HRESULT KvrlnBHO::SetSite(IUnknown* site) {
  LetGo();
  if (!site) return S_OK;
  site_ = ComPtr<IUnknown>(site);
  browser_ = site_.As<IWebBrowser2>();
  if (!browser_) {
    if (auto services = site_.As<IServiceProvider>()) {
      services->QueryService(SID_SWebBrowserApp, IWebBrowser2::kIid, browser_.PutVoid());
    }
  }
  if (!browser_) return E_NOINTERFACE;
  // If this leaves browserWindow_ at 0, the media hook below is not added.
  browser_->GetHwnd(&browserWindow_);
  sink_ = MakeComObject<CWinSink>();
  // On a failed connect, LetGo releases the sink, browser and site, so the object ends unsited and
  // the connect's failure code is returned.
  if (HRESULT hr = sink_->Connect(browser_.Get()); Failed(hr)) {
    LetGo();
    return hr;
  }
  AddThreadSink(sink_.Get());
  // hooked_ records whether Add ran, so LetGo removes the window only when it was added.
  if (browserWindow_ && (HostFlags() & kHostMediaPlayer)) {
    MediaHostHooks::Instance().Add(browserWindow_);
    hooked_ = true;
  }
  return S_OK;
}

HRESULT KvrlnBHO::GetSite(const Guid& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!site_) return E_FAIL;
  return site_->QueryInterface(iid, out);
}

void KvrlnBHO::LetGo() {
  // Remove needs browserWindow_, so it must run before that field is cleared below.
  if (hooked_) MediaHostHooks::Instance().Remove(browserWindow_);
  hooked_ = false;
  if (sink_) {
    RemoveThreadSink(sink_.Get());
    sink_->Disconnect();
    sink_.Reset();
  }
  browserWindow_ = 0;
  browser_.Reset();
  site_.Reset();
}

}  // namespace kv::addin
