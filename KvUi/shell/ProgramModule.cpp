/*
 * Loads optional program modules only after their owner and write permissions pass a check.
 * ProgramModuleEntry keeps one process-wide map from file to entry table under a mutex. Each file
 * is therefore opened, and any failure logged, at most once, and every later caller gets the
 * cached table or null.
 */
#include "KvUi/shell/ProgramModule.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "KvUi/shell/UiLog.h"
#include "common/ProductLayout.h"
#include "platform/Paths.h"

namespace kv {
namespace {

// The module runs code in this program.
std::string Untrusted(const std::filesystem::path& file) {
  // The file and then its folder are checked; the first problem found is returned, and an empty
  // string means both passed.
  for (const auto& p : {file, file.parent_path()}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return p.string() + " is missing";
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return p.string() + " belongs to another user";
    // Any group or other write bit refuses the module.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return p.string() + " may be written by others";
  }
  return {};
}

}  // namespace

std::filesystem::path ProgramModuleFile(std::string_view name) {
  return ProductLayoutOfProgramFolder(ProgramFolder()).File(name);
}

void* OpenProgramModule(const std::filesystem::path& file, std::string& why) {
  why = Untrusted(file);
  if (!why.empty()) return nullptr;
  // RTLD_NOW resolves all symbols at load, so a missing one fails here; RTLD_LOCAL keeps the
  // module's symbols out of later lookups.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = ::dlerror();
    // dlerror can return null, so a generic reason stands in.
    why = error ? error : file.string() + " cannot be loaded";
  }
  return handle;
}

const void* ProgramModuleEntry(const std::filesystem::path& file, const char* entry, const char* failing) {
  // Threads of the program may ask at once.
  static std::mutex mu;
  static std::map<std::filesystem::path, const void*> tables;
  std::lock_guard<std::mutex> lock(mu);
  // Null results are cached too, so a failing module is neither retried nor logged again.
  if (auto it = tables.find(file); it != tables.end()) return it->second;
  const void* table = nullptr;
  std::string why;
  if (void* handle = OpenProgramModule(file, why)) {
    using EntryFn = const void* (*)();
    // The entry function takes no arguments; what it returns is taken as the table.
    if (auto get = reinterpret_cast<EntryFn>(::dlsym(handle, entry)))
      table = get();
    else
      why = file.string() + " has no " + entry;
  }
  if (!table) UiReport(std::string("KvUi: ") + failing + ": " + why);
  tables[file] = table;
  return table;
}

}  // namespace kv
