#pragma once
// Loading in-process servers and other product libraries, as a host would.
//
// A library may export
//   int KvModuleAttach(int reason, const char* hostPath)
// which LoadModule calls with kModuleAttach and the host program's path when the
// library is first loaded into the process (returning 0 refuses: the library is
// unloaded and the load fails), and FreeModule with kModuleDetach before the last
// unload. In place of a library's resources it may export
//   int KvModuleResource(const char* type, const char* name, const void** data, size_t* size)
// (pages by name, sounds by number as "#<n>"), nonzero when found.
//
// Only absolute paths load, and only a regular file whose owner is root or the caller
// and which no one but its owner can write, in folders of the same kind all the way up
// to '/' (a folder with the sticky bit, such as /tmp, may be writable by all), both
// along the path as given (links on it included) and along the path it resolves to:
// paths come from stores that other users of the product may write.
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/Com.h"
#include "platform/Export.h"
#include "platform/Result.h"

namespace kv {

inline constexpr int kModuleDetach = 0;
inline constexpr int kModuleAttach = 1;

struct LoadedModule;
using ModuleHandle = LoadedModule*;

// Errors: invalid_argument (relative path), no_such_file_or_directory,
// permission_denied (unsafe owner or mode), executable_format_error (not loadable),
// operation_canceled (KvModuleAttach refused). Loading a loaded library again counts
// one more use and does not attach again.
KV_PLATFORM_API Result<ModuleHandle> LoadModule(const std::filesystem::path& path);
// Drops one use. The last one asks DllCanUnloadNow where the library has it: S_FALSE
// keeps the library loaded (false; FreeUnusedModules tries again later); otherwise
// detaches and unloads.
KV_PLATFORM_API bool FreeModule(ModuleHandle module);
KV_PLATFORM_API void* GetModuleProc(ModuleHandle module, const char* name);
KV_PLATFORM_API std::optional<std::string_view> FindModuleResource(ModuleHandle module, std::string_view type,
                                                                   std::string_view name);
// The file the handle was loaded from (resolved).
KV_PLATFORM_API std::filesystem::path ModulePath(ModuleHandle module);

// The checks LoadModule makes of the file and its folders: every place that loads a
// product library by a path read from a store or built from an install folder makes
// them before dlopen.
KV_PLATFORM_API std::error_code CheckModuleFile(const std::filesystem::path& path);

// Creates an object of a class registered under HKEY_CLASSES_ROOT
// "CLSID\{clsid}\InprocServer32": REGDB_E_CLASSNOTREG when it is not, CO_E_DLLNOTFOUND
// when the library does not load (E_ACCESSDENIED when it is refused as unsafe),
// CO_E_ERRORINDLL without DllGetClassObject, else the factory's answer. The library
// stays loaded for later objects.
KV_PLATFORM_API HRESULT CreateInstance(const Guid& clsid, const Guid& iid, void** out);
// Unloads the libraries CreateInstance loaded whose DllCanUnloadNow says S_OK.
KV_PLATFORM_API void FreeUnusedModules();

// The host program path given to KvModuleAttach: this program's file unless set (a
// test host playing another program).
KV_PLATFORM_API void SetModuleHostPath(const std::filesystem::path& path);
KV_PLATFORM_API std::filesystem::path ModuleHostPath();

}  // namespace kv
