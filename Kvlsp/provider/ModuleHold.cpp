#include "ModuleHold.h"

#include <dlfcn.h>

#include <mutex>

#include "Kvlsp/support/CModule.h"

namespace kvlsp {

void HoldModule() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto path = CModule::Instance().GetPath();
    if (path.empty()) return;
    // RTLD_NODELETE on the loaded library: no later dlclose unmaps it.
    if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(h);
  });
}

}  // namespace kvlsp
