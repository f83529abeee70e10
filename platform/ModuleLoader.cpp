#include "platform/ModuleLoader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/Paths.h"
#include "platform/RegistryKey.h"

namespace kv {

struct LoadedModule {
  std::filesystem::path path;
  void* dl = nullptr;
  int uses = 0;
  bool com = false;  // loaded by CreateInstance; kept until FreeUnusedModules
};

namespace {

using AttachFn = int (*)(int, const char*);
using ResourceFn = int (*)(const char*, const char*, const void**, size_t*);
using CanUnloadFn = HRESULT (*)();
using GetClassObjectFn = HRESULT (*)(const Guid&, const Guid&, void**);

struct LoaderState {
  std::recursive_mutex mutex;
  std::map<std::filesystem::path, std::unique_ptr<LoadedModule>> modules;
  std::filesystem::path hostPath;
};

LoaderState& State() {
  static auto* s = new LoaderState;  // outlives static destructors of loaded libraries
  return *s;
}

// Owned by root or the caller, and writable by no one else; a folder with the sticky
// bit (such as /tmp) may be writable by others, who cannot replace what is in it. A
// link's own mode means nothing: only its owner counts.
std::error_code CheckOwnerAndMode(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return std::make_error_code(std::errc::permission_denied);
  if (S_ISLNK(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return {};
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::make_error_code(std::errc::permission_denied);
  return {};
}

// Every step of an absolute path, from '/' to the last: the folders, the links on the
// way and the last step itself.
std::error_code CheckSteps(const std::filesystem::path& path) {
  std::filesystem::path at = path.root_path();
  struct stat st{};
  if (::lstat(at.c_str(), &st) != 0) return LastErrno();
  if (auto e = CheckOwnerAndMode(st)) return e;
  for (const auto& step : path.relative_path()) {
    if (step.empty()) continue;
    at /= step;
    if (::lstat(at.c_str(), &st) != 0) return LastErrno();
    if (auto e = CheckOwnerAndMode(st)) return e;
  }
  return {};
}

// Detaches and unloads when the library allows it; the caller holds the lock.
bool Unload(LoaderState& s, LoadedModule* m) {
  if (auto can = reinterpret_cast<CanUnloadFn>(::dlsym(m->dl, "DllCanUnloadNow")); can && can() != S_OK) {
    return false;
  }
  if (auto attach = reinterpret_cast<AttachFn>(::dlsym(m->dl, "KvModuleAttach"))) {
    attach(kModuleDetach, ModuleHostPath().c_str());
  }
  ::dlclose(m->dl);
  s.modules.erase(m->path);
  return true;
}

}  // namespace

std::error_code CheckModuleFile(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::make_error_code(std::errc::invalid_argument);
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return ec;
  struct stat st{};
  if (::stat(real.c_str(), &st) != 0) return LastErrno();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::permission_denied);
  // The path as given (whoever may change a link or folder on it) and the file it names.
  if (auto e = CheckSteps(path)) return e;
  return real == path ? std::error_code{} : CheckSteps(real);
}

Result<ModuleHandle> LoadModule(const std::filesystem::path& path) {
  if (auto ec = CheckModuleFile(path)) return ec;
  auto real = std::filesystem::canonical(path);
  auto& s = State();
  std::lock_guard lock(s.mutex);
  if (auto it = s.modules.find(real); it != s.modules.end()) {
    ++it->second->uses;
    return it->second.get();
  }
  void* dl = ::dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) return std::make_error_code(std::errc::executable_format_error);
  if (auto attach = reinterpret_cast<AttachFn>(::dlsym(dl, "KvModuleAttach"))) {
    if (!attach(kModuleAttach, ModuleHostPath().c_str())) {
      ::dlclose(dl);
      return std::make_error_code(std::errc::operation_canceled);
    }
  }
  auto m = std::make_unique<LoadedModule>();
  m->path = real;
  m->dl = dl;
  m->uses = 1;
  auto* handle = m.get();
  s.modules.emplace(real, std::move(m));
  return handle;
}

bool FreeModule(ModuleHandle module) {
  if (!module) return false;
  auto& s = State();
  std::lock_guard lock(s.mutex);
  if (module->uses > 0) --module->uses;
  if (module->uses > 0 || module->com) return true;
  return Unload(s, module);
}

void* GetModuleProc(ModuleHandle module, const char* name) {
  return module ? ::dlsym(module->dl, name) : nullptr;
}

std::optional<std::string_view> FindModuleResource(ModuleHandle module, std::string_view type,
                                                   std::string_view name) {
  auto fn = reinterpret_cast<ResourceFn>(GetModuleProc(module, "KvModuleResource"));
  if (!fn) return std::nullopt;
  const void* data = nullptr;
  size_t size = 0;
  if (!fn(std::string(type).c_str(), std::string(name).c_str(), &data, &size) || !data) return std::nullopt;
  return std::string_view(static_cast<const char*>(data), size);
}

std::filesystem::path ModulePath(ModuleHandle module) { return module ? module->path : std::filesystem::path(); }

HRESULT CreateInstance(const Guid& clsid, const Guid& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto key = RegistryKey::Open(RegistryHive::ClassesRoot, "CLSID\\" + clsid.ToString() + "\\InprocServer32");
  if (!key) return REGDB_E_CLASSNOTREG;
  auto file = key->GetString("");
  if (!file || file->empty()) return REGDB_E_CLASSNOTREG;
  auto& s = State();
  std::lock_guard lock(s.mutex);
  auto module = LoadModule(*file);
  if (!module) return module.error() == std::errc::permission_denied ? E_ACCESSDENIED : CO_E_DLLNOTFOUND;
  ModuleHandle m = *module;
  // One use stands for every object made through CreateInstance.
  if (m->com) --m->uses;
  m->com = true;
  auto get = reinterpret_cast<GetClassObjectFn>(GetModuleProc(m, "DllGetClassObject"));
  if (!get) return CO_E_ERRORINDLL;
  ComPtr<IClassFactory> factory;
  HRESULT hr = get(clsid, IClassFactory::kIid, factory.PutVoid());
  if (Failed(hr)) return hr;
  return factory->CreateInstance(nullptr, iid, out);
}

void FreeUnusedModules() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  std::vector<LoadedModule*> candidates;
  // Unused: only CreateInstance's one use left, or a FreeModule that was refused.
  for (auto& [path, m] : s.modules) {
    if (m->uses == (m->com ? 1 : 0)) candidates.push_back(m.get());
  }
  for (auto* m : candidates) Unload(s, m);
}

void SetModuleHostPath(const std::filesystem::path& path) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.hostPath = path;
}

std::filesystem::path ModuleHostPath() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  return s.hostPath.empty() ? ProgramPath() : s.hostPath;
}

}  // namespace kv
