#pragma once
// The module object of an in-process server: its lock count (objects, class factories,
// hooks, connections and windows of the module that are alive) and its class table.
// DllGetClassObject and DllCanUnloadNow are answered from here.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/Com.h"
#include "platform/Export.h"

namespace kv {

struct ComClassEntry {
  Guid clsid;
  std::string progId;         // version-independent, "Lib.Class"
  std::string versionedProgId;  // "Lib.Class.1"
  std::string displayName;    // "Class Class", the keys' default values
  // Creates an object (one reference) and answers iid on it.
  std::function<HRESULT(const Guid& iid, void** out)> create;
};

class KV_PLATFORM_API ComModule {
 public:
  explicit ComModule(std::vector<ComClassEntry> classes) : classes_(std::move(classes)) {}
  ComModule(const ComModule&) = delete;
  ComModule& operator=(const ComModule&) = delete;

  void Lock() { locks_.fetch_add(1, std::memory_order_relaxed); }
  void Unlock() { locks_.fetch_sub(1, std::memory_order_acq_rel); }
  long LockCount() const { return locks_.load(std::memory_order_acquire); }

  // S_OK when nothing of the module is alive, else S_FALSE.
  HRESULT CanUnloadNow() const { return LockCount() == 0 ? S_OK : S_FALSE; }
  // A class factory of a listed class (it holds a module lock while alive);
  // CLASS_E_CLASSNOTAVAILABLE for any other class.
  HRESULT GetClassObject(const Guid& clsid, const Guid& iid, void** out);

  const std::vector<ComClassEntry>& Classes() const { return classes_; }

 private:
  std::vector<ComClassEntry> classes_;
  std::atomic<long> locks_{0};
};

// Holds a module lock for its life: a member of every object, hook, connection and
// subclassed window a module hands out, so that the module is not unloaded under it.
class ModuleLock {
 public:
  explicit ModuleLock(ComModule& m) : m_(&m) { m_->Lock(); }
  ~ModuleLock() { m_->Unlock(); }
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;

 private:
  ComModule* m_;
};

}  // namespace kv
