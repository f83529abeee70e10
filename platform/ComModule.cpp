/*
 * Serves class factories for the module's class table. Each request builds a new factory bound to
 * the matching entry; the factory creates instances through that entry's create function and holds
 * a module lock for as long as it lives.
 */
#include "platform/ComModule.h"

namespace kv {
namespace {

class ClassFactory final : public IClassFactory, public ComObjectBase {
 public:
  ClassFactory(ComModule& module, const ComClassEntry& entry) : lock_(module), module_(module), entry_(entry) {}
  HRESULT QueryInterface(const Guid& iid, void** out) override {
    return QueryInterfaceOf<IClassFactory>(this, iid, out);
  }
  KV_COM_REFCOUNT

  HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // Aggregation is refused above; otherwise the entry creates the object and answers iid on it.
    return entry_.create(iid, out);
  }
  HRESULT LockServer(bool lock) override {
    // These counts are separate from lock_, so each Lock must be matched by a later Unlock.
    if (lock) module_.Lock();
    else module_.Unlock();
    return S_OK;
  }

 private:
  ModuleLock lock_;
  ComModule& module_;
  // Refers into the module's classes_, which ComModule gives no way to change after construction.
  const ComClassEntry& entry_;
};

}  // namespace

HRESULT ComModule::GetClassObject(const Guid& clsid, const Guid& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  for (const auto& entry : classes_) {
    if (entry.clsid == clsid) {
      // MakeComObject holds one reference and QueryInterface adds the caller's; `factory` drops
      // its own on return, so a refused iid deletes the factory.
      auto factory = MakeComObject<ClassFactory, IClassFactory>(*this, entry);
      return factory->QueryInterface(iid, out);
    }
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace kv
