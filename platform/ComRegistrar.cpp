/*
 * Writes and deletes the registry layout of in-process classes under HKEY_CLASSES_ROOT.
 * Registration writes each class's ProgID keys and CLSID tree, stopping at the first key that
 * fails, and then replaces the type library's version key. Unregistration carries on past
 * failures, deleting every key it names, and an error from the class keys takes precedence over
 * one from the type library.
 */
#include "platform/ComRegistrar.h"

#include "platform/RegistryKey.h"

namespace kv {
namespace {

constexpr RegistryHive kRoot = RegistryHive::ClassesRoot;

// Success and a key that was never there both count as done, so removing twice is no failure.
bool IsGone(std::error_code ec) { return !ec || ec == std::errc::no_such_file_or_directory; }

// Creates path with its default value (none when null) and the named string values.
bool WriteKey(const std::string& path, const char* deflt,
              std::initializer_list<std::pair<const char*, std::string>> values = {}) {
  auto key = RegistryKey::Create(kRoot, path);
  if (!key) return false;
  // SetString yields an error code that is true on failure; the empty name is the key's default
  // value.
  if (deflt && key->SetString("", deflt)) return false;
  for (auto& [name, text] : values) {
    if (key->SetString(name, text)) return false;
  }
  return true;
}

bool RegisterClass(const ComClassEntry& c, const TypeLibInfo& lib, const std::string& module) {
  const std::string clsid = c.clsid.ToString();
  const std::string key = "CLSID\\" + clsid;
  // The class key is replaced whole, so nothing stale below it survives.
  if (!IsGone(RegistryKey::DeleteTree(kRoot, key))) return false;
  // The && chain stops at the first failed write, leaving the keys written before it in place.
  return WriteKey(c.versionedProgId, c.displayName.c_str()) && WriteKey(c.versionedProgId + "\\CLSID", clsid.c_str()) &&
         WriteKey(c.progId, c.displayName.c_str()) && WriteKey(c.progId + "\\CLSID", clsid.c_str()) &&
         WriteKey(c.progId + "\\CurVer", c.versionedProgId.c_str()) && WriteKey(key, c.displayName.c_str()) &&
         WriteKey(key + "\\ProgID", c.versionedProgId.c_str()) &&
         WriteKey(key + "\\VersionIndependentProgID", c.progId.c_str()) && WriteKey(key + "\\Programmable", nullptr) &&
         WriteKey(key + "\\InprocServer32", module.c_str(), {{"ThreadingModel", "Apartment"}}) &&
         WriteKey(key + "\\TypeLib", lib.libid.ToString().c_str());
}

}  // namespace

HRESULT RegisterServer(const std::vector<ComClassEntry>& classes, const TypeLibInfo& typeLib,
                       const std::filesystem::path& modulePath) {
  // A relative path is refused before any key is touched.
  if (!modulePath.is_absolute()) return E_INVALIDARG;
  const std::string module = modulePath.string();
  for (const auto& c : classes) {
    if (!RegisterClass(c, typeLib, module)) return SELFREG_E_CLASS;
  }
  // Example: libid {L} with version "1.0" gives "TypeLib\{L}\1.0".
  const std::string lib = "TypeLib\\" + typeLib.libid.ToString() + "\\" + typeLib.version;
  if (!IsGone(RegistryKey::DeleteTree(kRoot, lib)) || !WriteKey(lib, typeLib.description.c_str()) ||
      !WriteKey(lib + "\\0\\win32", module.c_str()) || !WriteKey(lib + "\\FLAGS", "0") ||
      !WriteKey(lib + "\\HELPDIR", modulePath.parent_path().c_str())) {
    return SELFREG_E_TYPELIB;
  }
  return S_OK;
}

HRESULT UnregisterServer(const std::vector<ComClassEntry>& classes, const TypeLibInfo& typeLib) {
  HRESULT hr = S_OK;
  for (const auto& c : classes) {
    // Each class has three keys; a failure is recorded and deleting goes on.
    for (const std::string& key : {"CLSID\\" + c.clsid.ToString(), c.progId, c.versionedProgId}) {
      if (!IsGone(RegistryKey::DeleteTree(kRoot, key))) hr = SELFREG_E_CLASS;
    }
  }
  const std::string lib = "TypeLib\\" + typeLib.libid.ToString();
  // The type library's error is kept only when no class failed, so SELFREG_E_CLASS wins.
  if (!IsGone(RegistryKey::DeleteTree(kRoot, lib + "\\" + typeLib.version)) && hr == S_OK) hr = SELFREG_E_TYPELIB;
  // The library's key goes when no other version is left in it.
  if (auto key = RegistryKey::Open(kRoot, lib)) {
    auto subs = key->SubKeyNames();
    auto vals = key->ValueNames();
    // If either listing fails, the key stays; a failure of this delete is not reported.
    if (subs && subs->empty() && vals && vals->empty()) (void)RegistryKey::DeleteKey(kRoot, lib);
  }
  return hr;
}

}  // namespace kv
