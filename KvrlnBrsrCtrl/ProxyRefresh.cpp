/*
 * Asks the proxy to fetch the browser's current page again, then refreshes the page completely.
 * The refresh code and the document's URL are written under the machine's product key, the named
 * event is set, and after a short pause Refresh2 runs.
 */
#include "KvrlnBrsrCtrl/ProxyRefresh.h"

#include "platform/Clock.h"
#include "platform/NamedEvent.h"
#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"

namespace kv::addin {

namespace {
constexpr const char* kHandsOffEvent = "KelvarionHandsOff";
constexpr uint32_t kRefreshPauseMs = 500;
}  // namespace

void RefreshThroughProxy(IWebBrowser2* browser, int code) {
  if (!browser) return;
  ComPtr<IDispatch> disp;
  // Without a document or its URL, nothing is written and nothing is refreshed.
  if (Failed(browser->GetDocument(disp.Put())) || !disp) return;
  auto doc = disp.As<IHTMLDocument2>();
  std::string url;
  if (!doc || Failed(doc->GetUrl(&url))) return;
  // A store this user cannot write is no reason to skip the rest.
  if (auto key = RegistryKey::Create(RegistryHive::LocalMachine, ProductKeyPath())) {
    (void)key->SetDword("Refresh", static_cast<uint32_t>(code));
    (void)key->SetString("RefreshUrl", url);
  }
  // If the event cannot be opened, this step is skipped and the refresh still happens.
  if (auto event = NamedEvent::Open(kHandsOffEvent)) (void)event->Set();
  // kRefreshPauseMs separates setting the event from the browser's refresh request.
  kv::Sleep(kRefreshPauseMs);
  browser->Refresh2(REFRESH_COMPLETELY);
}

}  // namespace kv::addin
