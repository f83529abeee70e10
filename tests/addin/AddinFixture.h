#pragma once
// Loading the built add-in in the test process, and reading registry subtrees as text.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Com.h"
#include "platform/ModuleLoader.h"
#include "platform/RegistryKey.h"

namespace addintest {

// The add-in as built.
std::filesystem::path AddinLibrary();
// The test browser host program.
std::filesystem::path HostProgram();

// Every value below the key as "sub\path|name=text" and every empty leaf key as
// "sub\path", sorted; nothing when the key is missing.
std::vector<std::string> Dump(kv::RegistryHive hive, const std::string& path);

// True while the library file is mapped into this process.
bool IsLoaded(const std::filesystem::path& lib);

template <typename F>
F Proc(kv::ModuleHandle m, const char* name) {
  return reinterpret_cast<F>(kv::GetModuleProc(m, name));
}

// Loads the add-in (as if into hostPath, when given) and calls DllRegisterServer.
kv::HRESULT RegisterAddin(const std::string& hostPath = "");

}  // namespace addintest
