/*
 * Implements the browser calls an add-in makes. Navigation, refresh, quit, command and offer calls
 * are logged to the window's log, and Navigate2 and Quit queue their work on the window's thread.
 * Lookups are answered from the current document and the window. Once Detach has cleared the
 * window, calls that need it fail with E_FAIL or log nothing.
 */
#include "tools/kvbrowser-host/FakeBrowser.h"

#include "tools/kvbrowser-host/BrowserWindow.h"

namespace kvhost {

using namespace kv;

HRESULT FakeBrowser::Navigate2(const std::string& url, int32_t) {
  if (!window_) return E_FAIL;
  window_->Log().Add("Navigate2 " + url);
  // The browser navigates after the caller returns, as a real one does.
  BrowserWindow* w = window_;
  // Post, not Run: this call already runs on the window's thread, where Run would wait forever.
  // Navigate returns early if the window has closed by then.
  w->Post([w, url] { w->Navigate(url, {}); });
  return S_OK;
}

HRESULT FakeBrowser::Refresh2(int32_t level) {
  if (!window_) return E_FAIL;
  window_->Log().Add("Refresh2 " + std::to_string(level));
  return S_OK;
}

HRESULT FakeBrowser::Stop() { return S_OK; }

HRESULT FakeBrowser::Quit() {
  if (!window_) return E_FAIL;
  window_->Log().Add("Quit");
  BrowserWindow* w = window_;
  // A second close, from the destructor, finds closed_ set and does nothing.
  w->Post([w] { w->CloseOnThread(); });
  return S_OK;
}

HRESULT FakeBrowser::GetLocationUrl(std::string* url) {
  if (!url) return E_POINTER;
  // With no document, the URL is empty and the call still succeeds.
  url->clear();
  if (document_) document_->GetUrl(url);
  return S_OK;
}

HRESULT FakeBrowser::GetDocument(IDispatch** doc) {
  if (!doc) return E_POINTER;
  *doc = nullptr;
  if (!document_) return S_FALSE;
  return document_->QueryInterface(IDispatch::kIid, reinterpret_cast<void**>(doc));
}

HRESULT FakeBrowser::GetHwnd(HWND* hwnd) {
  if (!hwnd) return E_POINTER;
  *hwnd = window_ ? window_->BrowserHwnd() : 0;
  return S_OK;
}

HRESULT FakeBrowser::FindConnectionPoint(const Guid& iid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != DIID_DWebBrowserEvents2) return CONNECT_E_NOCONNECTION;
  return events_->QueryInterface(IConnectionPoint::kIid, reinterpret_cast<void**>(out));
}

HRESULT FakeBrowser::QueryService(const Guid& service, const Guid& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // All three services are answered by this object itself, so only the interfaces it implements
  // can be obtained.
  if (service != SID_SWebBrowserApp && service != SID_STopLevelBrowser && service != SID_KvDownloadOffers) {
    return E_NOINTERFACE;
  }
  return QueryInterface(iid, out);
}

HRESULT FakeBrowser::Offer(const std::string& page, const std::string (&fields)[6], std::string* answer) {
  if (!answer) return E_POINTER;
  std::string line = "Offer " + page + " ";
  // The fields are joined with '|': fields a to f on page p log "Offer p a|b|c|d|e|f".
  for (int i = 0; i < 6; ++i) line += (i ? "|" : "") + fields[i];
  if (window_) window_->Log().Add(line);
  *answer = "cancel";
  return S_OK;
}

HRESULT FakeBrowser::QueryStatus(const Guid* group, uint32_t, uint32_t* flags) {
  if (group) return OLECMDERR_E_UNKNOWNGROUP;
  if (!flags) return E_POINTER;
  *flags = OLECMDF_SUPPORTED | OLECMDF_ENABLED;
  return S_OK;
}

HRESULT FakeBrowser::Exec(const Guid* group, uint32_t commandId, uint32_t, Variant*, Variant*) {
  if (group) return OLECMDERR_E_UNKNOWNGROUP;
  if (window_) window_->Log().Add("Exec " + std::to_string(commandId));
  return S_OK;
}

}  // namespace kvhost
