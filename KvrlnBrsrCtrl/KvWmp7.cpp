#include "KvrlnBrsrCtrl/KvWmp7.h"

#include "KvrlnBrsrCtrl/AddinModule.h"

namespace kv::addin {

KvWmp7::KvWmp7() : lock_(Module()) {}

HRESULT KvWmp7::Invoke(int32_t, DispParams&, Variant*) { return DISP_E_MEMBERNOTFOUND; }

HRESULT KvWmp7::RunWmp7(IUnknown* player) {
  player_ = ComPtr<IUnknown>(player);
  return S_OK;
}

HRESULT KvWmp7::SetCore(IUnknown* core) {
  core_ = ComPtr<IUnknown>(core);
  return S_OK;
}

}  // namespace kv::addin
