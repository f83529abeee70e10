/*
 * Loads a shared library with dlopen and keeps its handle until destruction or until a later
 * successful load replaces it. Load turns a bare name into a path inside the provider module's
 * folder and hands it to LoadEx, which checks the path and the file before opening it. Every
 * failure throws CLastWinErrExptn; the refused-input cases clear the loader error and set errno
 * first.
 */
#include "CDll.h"

#include <dlfcn.h>

#include <cerrno>
#include <string>

#include "CModule.h"
#include "Exceptions.h"
#include "platform/ModuleLoader.h"
#include "platform/Paths.h"

CDll::~CDll() {
  if (handle_ != nullptr) dlclose(handle_);
}

void CDll::Load(std::string_view name) {
  auto folder = CModule::Instance().GetPath().parent_path();
  auto joined = kv::SafeJoin(folder, name);
  // Refused when the module's folder is unknown, the join fails, or the name is more than a bare
  // file name.
  if (folder.empty() || !joined.ok() || !kv::IsBareFileName(name)) {
    dlerror();
    errno = EINVAL;
    throw CLastWinErrExptn();
  }
  LoadEx(joined.value().string());
}

void CDll::LoadEx(std::string_view path, std::string_view) {
  std::string p(path);
  // Only an absolute path without embedded zero bytes passes; a zero would cut the name dlopen
  // sees short.
  if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos) {
    dlerror();
    errno = EINVAL;
    throw CLastWinErrExptn();
  }
  if (auto refused = kv::CheckModuleFile(p)) {
    dlerror();
    errno = refused.value();
    CLastWinErrExptn e;
    e.message = p + ": " + refused.message();
    throw e;
  }
  dlerror();
  // RTLD_NOW resolves every symbol now, so a missing one fails here and not at its first call.
  void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) throw CLastWinErrExptn();
  // The old library is closed only after the new one opened, so a failed LoadEx keeps the previous
  // one loaded.
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = h;
}

void* CDll::Symbol(const char* name) const {
  return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}
