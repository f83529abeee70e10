#include "KvrlnBrsrCtrl/KvDhtml.h"

#include "KvrlnBrsrCtrl/AddinModule.h"

namespace kv::addin {

KvDhtml::KvDhtml() : lock_(Module()) {}

HRESULT KvDhtml::Invoke(int32_t, DispParams&, Variant*) { return DISP_E_MEMBERNOTFOUND; }
HRESULT KvDhtml::Run(const std::string&) { return E_NOTIMPL; }
HRESULT KvDhtml::Stop() { return E_NOTIMPL; }
HRESULT KvDhtml::Result(std::string* result) {
  if (!result) return E_POINTER;
  result->clear();
  return E_NOTIMPL;
}

}  // namespace kv::addin
