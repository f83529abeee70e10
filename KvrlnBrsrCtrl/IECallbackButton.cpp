#include "KvrlnBrsrCtrl/IECallbackButton.h"

#include "KvrlnBrsrCtrl/AddinModule.h"

namespace kv::addin {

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
