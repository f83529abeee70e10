#pragma once
// The RealPlayer helper: a class with no interface of its own.
#include "platform/ComModule.h"

namespace kv::addin {

class KvRma6 final : public IDispatch, public ComObjectBase {
 public:
  KvRma6();
  HRESULT QueryInterface(const Guid& iid, void** out) override { return QueryInterfaceOf<IDispatch>(this, iid, out); }
  KV_COM_REFCOUNT
  HRESULT Invoke(int32_t dispid, DispParams& params, Variant* result) override;

 private:
  ModuleLock lock_;
};

}  // namespace kv::addin
