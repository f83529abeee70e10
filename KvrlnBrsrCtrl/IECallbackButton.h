/*
 * A toolbar command target whose one command navigates the site's top-level browser to the
 * service's menu address.
 */
#pragma once
// The browser toolbar button's command target.
#include "platform/BrowserInterfaces.h"
#include "platform/ComModule.h"

namespace kv::addin {

class IECallbackButton final : public IOleCommandTarget, public IObjectWithSite, public ComObjectBase {
 public:
  IECallbackButton();
  HRESULT QueryInterface(const Guid& iid, void** out) override {
    return QueryInterfaceOf<IOleCommandTarget, IObjectWithSite>(this, iid, out);
  }
  KV_COM_REFCOUNT
  HRESULT QueryStatus(const Guid* group, uint32_t commandId, uint32_t* flags) override;
  HRESULT Exec(const Guid* group, uint32_t commandId, uint32_t options, Variant* in, Variant* out) override;
  HRESULT SetSite(IUnknown* site) override;
  HRESULT GetSite(const Guid& iid, void** out) override;

 private:
  // Holds the module for as long as the object lives.
  ModuleLock lock_;
  // Set by SetSite, possibly to null; Exec finds the browser through it.
  ComPtr<IUnknown> site_;
};

}  // namespace kv::addin
