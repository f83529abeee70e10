/*
 * A scripted helper that runs the download dialog for one of the add-in's pages and keeps its
 * answer until Stop or the next Run.
 */
#pragma once
// The HTML dialog helper.
#include <string>

#include "common/AddinClasses.h"
#include "platform/ComModule.h"

namespace kv::addin {

class KvDhtml final : public IKvDhtml, public ComObjectBase {
 public:
  KvDhtml();
  HRESULT QueryInterface(const Guid& iid, void** out) override {
    return QueryInterfaceOf<IKvDhtml, IDispatch>(this, iid, out);
  }
  KV_COM_REFCOUNT
  HRESULT Invoke(int32_t dispid, DispParams& params, Variant* result) override;
  HRESULT Run(const std::string& page) override;
  HRESULT Stop() override;
  HRESULT Result(std::string* result) override;

 private:
  ModuleLock lock_;
  // Empty before a Run and after Stop; Result returns S_FALSE then.
  std::string result_;
};

}  // namespace kv::addin
