#include "KvUi/shell/WebPageLoader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "KvUi/shell/UiLog.h"
#include "platform/Paths.h"

namespace kv {
namespace {

using CreateFn = WebPage* (*)(QWidget*, WebPageEvents&);

std::atomic<bool> g_loaded{false};

// The module runs code in this program: it and its folder belong to root or to this
// user, and nobody else may write them.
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

std::filesystem::path WebPagesModuleFile() {
  const std::filesystem::path programs = ProgramFolder();
  const std::filesystem::path libraries = programs.filename() == "bin" ? programs.parent_path() / "lib" : programs;
  return libraries / "libKvUiWeb.so";
}

bool WebPagesModuleLoaded() { return g_loaded; }

WebPageFactory LoadedWebPages(std::filesystem::path module) {
  struct State {
    bool tried = false;
    CreateFn create = nullptr;
  };
  auto state = std::make_shared<State>();
  return [state, module = std::move(module)](QWidget* parent, WebPageEvents& events) -> std::unique_ptr<WebPage> {
    if (!state->tried) {
      state->tried = true;
      std::string why = Untrusted(module);
      if (why.empty()) {
        if (void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL)) {
          state->create = reinterpret_cast<CreateFn>(::dlsym(handle, "KvUiCreateWebPage"));
          g_loaded = true;
          if (!state->create) why = module.string() + " has no page maker";
        } else {
          const char* error = ::dlerror();
          why = error ? error : module.string() + " cannot be loaded";
        }
      }
      if (!why.empty()) UiReport("KvUi: web dialogs stay empty: " + why);
    }
    return std::unique_ptr<WebPage>(state->create ? state->create(parent, events) : nullptr);
  };
}

}  // namespace kv
