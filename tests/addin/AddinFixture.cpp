/*
 * Implements the add-in test fixture: fixed paths into the build tree, and a recursive registry
 * dump flattened to sorted text lines. It also provides a probe for whether a library is mapped,
 * and registration by loading the add-in and calling its DllRegisterServer export.
 */
#include "tests/addin/AddinFixture.h"

#include <dlfcn.h>

#include <algorithm>

namespace addintest {

std::filesystem::path AddinLibrary() { return KV_BINARY_DIR "/lib/libKvrlnBrsrCtrl.so"; }
std::filesystem::path HostProgram() { return KV_BINARY_DIR "/bin/kvbrowser-host"; }

namespace {

void DumpInto(const kv::RegistryKey& key, const std::string& prefix, std::vector<std::string>& out) {
  auto values = key.ValueNames();
  auto subs = key.SubKeyNames();
  if (values) {
    for (auto& name : *values) {
      auto text = key.GetString(name);
      // A value that cannot be read as a string appears as "?".
      out.push_back(prefix + "|" + name + "=" + (text ? *text : "?"));
    }
  }
  // A key with neither values nor subkeys is listed by its path alone, so empty leaf keys still
  // show.
  if ((!values || values->empty()) && (!subs || subs->empty())) out.push_back(prefix);
  if (subs) {
    for (auto& sub : *subs) {
      // Children of the starting key get no leading backslash.
      if (auto child = key.OpenSubKey(sub)) DumpInto(*child, prefix.empty() ? sub : prefix + "\\" + sub, out);
    }
  }
}

}  // namespace

std::vector<std::string> Dump(kv::RegistryHive hive, const std::string& path) {
  std::vector<std::string> out;
  auto key = kv::RegistryKey::Open(hive, path);
  if (!key) return out;
  DumpInto(*key, "", out);
  // Sorting makes the result independent of enumeration order.
  std::sort(out.begin(), out.end());
  return out;
}

bool IsLoaded(const std::filesystem::path& lib) {
  // RTLD_NOLOAD returns a handle only if the library is already mapped; the dlclose then drops the
  // reference this call added.
  void* h = ::dlopen(std::filesystem::canonical(lib).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return false;
  ::dlclose(h);
  return true;
}

kv::HRESULT RegisterAddin(const std::string& hostPath) {
  // The host path is set before loading, because the host tests show that loading is refused for
  // some host paths.
  kv::SetModuleHostPath(hostPath);
  auto m = kv::LoadModule(AddinLibrary());
  if (!m) return kv::E_FAIL;
  auto reg = Proc<kv::HRESULT (*)()>(*m, "DllRegisterServer");
  // A library without the export gives E_NOTIMPL.
  kv::HRESULT hr = reg ? reg() : kv::E_NOTIMPL;
  kv::FreeModule(*m);
  return hr;
}

}  // namespace addintest
