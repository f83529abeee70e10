#include "KvUi/shell/ProgramModule.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Paths.h"

namespace kv {
namespace {

// The module runs code in this program.
std::string Untrusted(const std::filesystem::path& file) {
  for (const auto& p : {file, file.parent_path()}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return p.string() + " is missing";
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return p.string() + " belongs to another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return p.string() + " may be written by others";
  }
  return {};
}

}  // namespace

std::filesystem::path ProgramModuleFile(const std::string& name) {
  const std::filesystem::path programs = ProgramFolder();
  const std::filesystem::path libraries = programs.filename() == "bin" ? programs.parent_path() / "lib" : programs;
  return libraries / name;
}

void* OpenProgramModule(const std::filesystem::path& file, std::string& why) {
  why = Untrusted(file);
  if (!why.empty()) return nullptr;
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = ::dlerror();
    why = error ? error : file.string() + " cannot be loaded";
  }
  return handle;
}

}  // namespace kv
