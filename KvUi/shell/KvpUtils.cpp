/*
 * Loads the monitor library on first use and keeps its handle between MonitorOn and MonitorOff,
 * which calls the library's off entry and unloads it. The destructor runs MonitorOff.
 */
#include "KvUi/shell/KvpUtils.h"

#include <dlfcn.h>

#include "platform/ModuleLoader.h"
#include "platform/Paths.h"

namespace kv {

KvpUtils::KvpUtils(std::filesystem::path library)
    : file_(library.empty() ? LibraryFolder() / "libkvputils.so" : std::move(library)) {}

KvpUtils::~KvpUtils() { MonitorOff(); }

void* KvpUtils::MonitorOn() {
  // A loaded handle is reused; dlopen is tried only when CheckModuleFile gives a false or zero
  // result for the file.
  if (!handle_ && !CheckModuleFile(file_)) handle_ = ::dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) return nullptr;
  using Entry = void* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle_, "MonitorOn"));
  return entry ? entry() : nullptr;
}

void KvpUtils::MonitorOff() {
  if (!handle_) return;
  using Entry = void* (*)();
  if (auto entry = reinterpret_cast<Entry>(::dlsym(handle_, "MonitorOff"))) (void)entry();
  ::dlclose(handle_);
  // With the handle cleared, a second MonitorOff, such as the destructor's, does nothing.
  handle_ = nullptr;
}

}  // namespace kv
