/*
 * Provides the browser object a window's helpers are sited on, served as the web browser,
 * dispatch, connection point container, service provider, command target and download offer
 * interfaces. It keeps the current document and the browser-events connection point. It reaches
 * its BrowserWindow through a pointer that Detach clears when the window closes.
 */
#pragma once
// The browser object of one browser window: what a helper object is sited on.
#include <string>

#include "platform/BrowserInterfaces.h"
#include "tools/kvbrowser-host/FakeDocument.h"

namespace kvhost {

class BrowserWindow;

class FakeBrowser final : public kv::IWebBrowser2,
                          public kv::IConnectionPointContainer,
                          public kv::IServiceProvider,
                          public kv::IOleCommandTarget,
                          public kv::IKvDownloadOffers,
                          public kv::ComObjectBase {
 public:
  // The window is not owned: the BrowserWindow holds this object in browser_.
  explicit FakeBrowser(BrowserWindow* window) : window_(window) {}
  kv::HRESULT QueryInterface(const kv::Guid& iid, void** out) override {
    return kv::QueryInterfaceOf<kv::IWebBrowser2, kv::IDispatch, kv::IConnectionPointContainer,
                                kv::IServiceProvider, kv::IOleCommandTarget, kv::IKvDownloadOffers>(this, iid, out);
  }
  KV_COM_REFCOUNT
  kv::HRESULT Invoke(int32_t, kv::DispParams&, kv::Variant*) override { return kv::DISP_E_MEMBERNOTFOUND; }
  kv::HRESULT Navigate2(const std::string& url, int32_t flags) override;
  kv::HRESULT Refresh2(int32_t level) override;
  kv::HRESULT Stop() override;
  kv::HRESULT Quit() override;
  kv::HRESULT GetLocationUrl(std::string* url) override;
  kv::HRESULT GetDocument(kv::IDispatch** doc) override;
  kv::HRESULT GetHwnd(kv::HWND* hwnd) override;
  kv::HRESULT FindConnectionPoint(const kv::Guid& iid, kv::IConnectionPoint** out) override;
  kv::HRESULT QueryService(const kv::Guid& service, const kv::Guid& iid, void** out) override;
  kv::HRESULT QueryStatus(const kv::Guid* group, uint32_t commandId, uint32_t* flags) override;
  kv::HRESULT Exec(const kv::Guid* group, uint32_t commandId, uint32_t options, kv::Variant* in,
                   kv::Variant* out) override;

  // Offers are logged ("Offer <page> <title>|<ftitle>|<author>|<copyright>|<value>|<file>")
  // and answered "cancel": no dialog in the host.
  kv::HRESULT Offer(const std::string& page, const std::string (&fields)[6], std::string* answer) override;

  // BrowserWindow fires the browser events here; sinks reach the same point through
  // FindConnectionPoint.
  kv::ConnectionPoint& Events() { return *events_.Get(); }
  // An empty pointer drops the document, as CloseOnThread does.
  void SetDocument(kv::ComPtr<FakeDocument> doc) { document_ = std::move(doc); }
  FakeDocument* Document() const { return document_.Get(); }
  // The window is closing: the browser no longer reaches it.
  void Detach() { window_ = nullptr; }

 private:
  BrowserWindow* window_;
  kv::ComPtr<FakeDocument> document_;
  // Created together with the object, so FindConnectionPoint and Events always have a point to
  // use.
  kv::ComPtr<kv::ConnectionPoint> events_{new kv::ConnectionPoint(kv::DIID_DWebBrowserEvents2)};
};

}  // namespace kvhost
