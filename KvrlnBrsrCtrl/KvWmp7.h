/*
 * Connects a player's events to a media core; setting either side unhooks, stores the new object
 * and hooks again.
 */
#pragma once
// The media player helper.
#include "common/AddinClasses.h"
#include "platform/ComModule.h"

namespace kv::addin {

class KvWmp7 final : public IKvWmp7, public ComObjectBase {
 public:
  KvWmp7();
  ~KvWmp7();
  HRESULT QueryInterface(const Guid& iid, void** out) override {
    return QueryInterfaceOf<IKvWmp7, IDispatch>(this, iid, out);
  }
  KV_COM_REFCOUNT
  HRESULT Invoke(int32_t dispid, DispParams& params, Variant* result) override;
  HRESULT RunWmp7(IUnknown* player) override;
  HRESULT SetCore(IUnknown* core) override;

 private:
  void Hook();
  void Unhook();

  ModuleLock lock_;
  ComPtr<IUnknown> player_;
  ComPtr<IUnknown> core_;
  // True only while the player holds the core as its event sink; Unhook, and through it the
  // destructor, checks it.
  bool hooked_ = false;
};

}  // namespace kv::addin
