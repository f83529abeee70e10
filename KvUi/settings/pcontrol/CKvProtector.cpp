/*
 * Loads the protection library named by the product layout once and binds three entry points by
 * name, then forwards key paths and object names to them. A wrapper whose entry point was not
 * bound returns false and does nothing. The library stays loaded until destruction.
 */
#include "KvUi/settings/pcontrol/CKvProtector.h"

#include <dlfcn.h>

#include <filesystem>

#include "platform/ModuleLoader.h"
#include "platform/Paths.h"
#include "common/ProductLayout.h"

namespace kv {

CKvProtector::CKvProtector(const std::string& folder) {
  const ProductLayout layout = folder.empty() ? RunningProductLayout() : ProductLayoutOfLibraryFolder(folder);
  const std::filesystem::path file = layout.File("kvrutils.dll");
  // A nonzero CheckModuleFile result leaves the library and all three entry points null, so every
  // wrapper returns false.
  if (CheckModuleFile(file)) return;
  library_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library_) return;
  protect_ = reinterpret_cast<KeyFn>(::dlsym(library_, "PControlSettingsProtect"));
  unprotect_ = reinterpret_cast<KeyFn>(::dlsym(library_, "PControlSettingsUnprotect"));
  allowAccess_ = reinterpret_cast<KeyFn>(::dlsym(library_, "AllowAccessToKernelObject"));
}

CKvProtector::~CKvProtector() {
  if (library_) ::dlclose(library_);
}

bool CKvProtector::Protect(const std::string& keyPath) {
  if (!protect_) return false;
  // The entry point reports no outcome; true means only that it was called.
  protect_(keyPath.c_str());
  return true;
}

bool CKvProtector::Unprotect(const std::string& keyPath) {
  if (!unprotect_) return false;
  unprotect_(keyPath.c_str());
  return true;
}

bool CKvProtector::AllowAccessToKernelObject(const std::string& objectName) {
  if (!allowAccess_) return false;
  allowAccess_(objectName.c_str());
  return true;
}

}  // namespace kv
