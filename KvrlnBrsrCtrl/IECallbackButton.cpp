#include "KvrlnBrsrCtrl/IECallbackButton.h"

#include <cstring>
#include <string_view>

#include "KvrlnBrsrCtrl/AddinModule.h"
#include "KvrlnBrsrCtrl/CfgFile.h"
#include "kvrclnt.h"
#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"

namespace kv::addin {
namespace {

// The service's configuration lives in the data folder, where the proxy and KvUi keep it.
constexpr const char* kConfigFile = "Cfg.cfg";

bool IsWebAddress(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    if (url.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

}  // namespace


IECallbackButton::IECallbackButton() : lock_(Module()) {}

HRESULT IECallbackButton::QueryStatus(const Guid* group, uint32_t, uint32_t* flags) {
  if (group) return OLECMDERR_E_UNKNOWNGROUP;
  if (!flags) return E_POINTER;
  *flags = OLECMDF_SUPPORTED | OLECMDF_ENABLED;
  return S_OK;
}

HRESULT IECallbackButton::Exec(const Guid* group, uint32_t commandId, uint32_t options, Variant*, Variant*) {
  if (group) return OLECMDERR_E_UNKNOWNGROUP;
  if (commandId != 0) return OLECMDERR_E_NOTSUPPORTED;
  if (options == OLECMDEXECOPT_SHOWHELP) return OLECMDERR_E_NOHELP;

  // The top-level browser through the site's services; a failure ends the command quietly.
  if (!site_) return S_OK;
  auto services = site_.As<IServiceProvider>();
  if (!services) return S_OK;
  ComPtr<IServiceProvider> top;
  if (Failed(services->QueryService(SID_STopLevelBrowser, IServiceProvider::kIid, top.PutVoid())) || !top) return S_OK;
  ComPtr<IWebBrowser2> browser;
  if (Failed(top->QueryService(SID_SWebBrowserApp, IWebBrowser2::kIid, browser.PutVoid())) || !browser) return S_OK;

  // An installed product only.
  auto key = RegistryKey::Open(RegistryHive::LocalMachine, ProductKeyPath());
  if (!key) return S_OK;
  auto folder = key->GetString("InstallDirectory");
  if (!folder || folder->empty()) return S_OK;

  unsigned char* text = nullptr;
  readLocal1(&text, true, kConfigFile);
  if (!text) return S_OK;
  CfgFile cfg;
  const char* chars = reinterpret_cast<const char*>(text);
  cfg.Parse(chars, std::strlen(chars), false);  // readLocal1 has swapped it back
  freeMemory(text);
  const std::string url = cfg.GetMenuUrl();
  // Only web addresses: the value is the service's, and a script or file address would
  // run in the current page or open local files.
  if (url.empty() || !IsWebAddress(url)) return S_OK;
  browser->Navigate2(url, 0);
  return S_OK;
}

HRESULT IECallbackButton::SetSite(IUnknown* site) {
  site_ = ComPtr<IUnknown>(site);
  return S_OK;
}

HRESULT IECallbackButton::GetSite(const Guid& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!site_) return E_FAIL;
  return site_->QueryInterface(iid, out);
}

}  // namespace kv::addin
