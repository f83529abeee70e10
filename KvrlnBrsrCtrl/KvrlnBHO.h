/*
 * Declares the helper object, a COM object answering for IKvrlnBHO, IDispatch and IObjectWithSite.
 * Its site, browser, sink, browser window and media-hook flag are all set together by SetSite and
 * cleared together by the private LetGo. The module lock is held for as long as the object lives.
 */
#pragma once
// The browser helper object: one per browser window, sited on that window's browser.
#include "KvrlnBrsrCtrl/CWinSink.h"
#include "common/AddinClasses.h"
#include "platform/BrowserInterfaces.h"
#include "platform/ComModule.h"

namespace kv::addin {

class KvrlnBHO final : public IKvrlnBHO, public IObjectWithSite, public ComObjectBase {
 public:
  KvrlnBHO();
  ~KvrlnBHO() override;
  HRESULT QueryInterface(const Guid& iid, void** out) override {
    return QueryInterfaceOf<IKvrlnBHO, IDispatch, IObjectWithSite>(this, iid, out);
  }
  KV_COM_REFCOUNT
  HRESULT Invoke(int32_t dispid, DispParams& params, Variant* result) override;
  HRESULT SetSite(IUnknown* site) override;
  HRESULT GetSite(const Guid& iid, void** out) override;

 private:
  void LetGo();

  ModuleLock lock_;
  ComPtr<IUnknown> site_;
  ComPtr<IWebBrowser2> browser_;
  ComPtr<CWinSink> sink_;
  // Stays 0 until SetSite reads it from the browser; LetGo resets it to 0.
  HWND browserWindow_ = 0;
  // True only between a MediaHostHooks::Add and the matching Remove in LetGo.
  bool hooked_ = false;
};

}  // namespace kv::addin
