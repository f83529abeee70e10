#pragma once
// Writes and removes the registration of an in-process server's classes in
// HKEY_CLASSES_ROOT, the standard layout:
//
//   <Lib.Class.1>          = display name;  CLSID = {clsid}
//   <Lib.Class>            = display name;  CLSID = {clsid};  CurVer = <Lib.Class.1>
//   CLSID\{clsid}          = display name   (the key is replaced whole)
//     ProgID = <Lib.Class.1>, VersionIndependentProgID = <Lib.Class>, Programmable,
//     InprocServer32 = module path, with ThreadingModel = "Apartment";
//     TypeLib = {libid}
//   TypeLib\{libid}\<version> = library description
//     0\win32 = module path, FLAGS = "0", HELPDIR = module folder
//
// The type library is registered as keys only; nothing marshals, so no Interface keys.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Com.h"
#include "platform/ComModule.h"
#include "platform/Export.h"

namespace kv {

struct TypeLibInfo {
  Guid libid;
  std::string version;      // "1.0"
  std::string description;  // "Lib 1.0 Type Library"
};

// S_OK, or SELFREG_E_CLASS / SELFREG_E_TYPELIB when a key cannot be written.
// The module path must be absolute.
KV_PLATFORM_API HRESULT RegisterServer(const std::vector<ComClassEntry>& classes, const TypeLibInfo& typeLib,
                                       const std::filesystem::path& modulePath);
// Removes exactly what RegisterServer wrote; keys already gone are no failure.
KV_PLATFORM_API HRESULT UnregisterServer(const std::vector<ComClassEntry>& classes, const TypeLibInfo& typeLib);

}  // namespace kv
