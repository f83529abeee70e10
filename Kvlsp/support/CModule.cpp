/*
 * Identifies the provider's module by an address inside it and asks the dynamic loader which
 * loaded object holds that address, giving that object's absolute file path.
 */
#include "CModule.h"

#include <dlfcn.h>
#include <link.h>

#include <cerrno>

#include "platform/Paths.h"

namespace {
// Its address lies inside whatever object this code is linked into, the default handle.
void ModuleAnchor() {}
}  // namespace

CModule::CModule() : handle_(reinterpret_cast<ModuleHandle>(&ModuleAnchor)) {}

CModule& CModule::Instance() {
  static CModule module;
  return module;
}

// A path set with SetPath wins over the handle.
std::filesystem::path CModule::GetPath() const { return path_.empty() ? ModuleFilePath(handle_) : path_; }

std::string CModule::GetFolder(bool withSeparator) const {
  std::string folder = GetPath().parent_path().string();
  if (withSeparator) folder += '/';
  return folder;
}

std::filesystem::path ModuleFilePath(ModuleHandle address) {
  if (address == nullptr) return kv::ProgramPath();
  Dl_info info{};
  struct link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
    errno = ENOENT;
    return {};
  }
  // The main program's entry has no name.
  if (map->l_name == nullptr || map->l_name[0] == '\0') return kv::ProgramPath();
  std::error_code ec;
  auto path = std::filesystem::absolute(map->l_name, ec);
  // When absolute fails, the loader's name is returned as it is, unnormalized.
  return ec ? std::filesystem::path(map->l_name) : path.lexically_normal();
}
