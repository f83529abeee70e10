/*
 * Makes a page factory that opens the module and looks up "KvUiCreateWebPage" on its first call
 * only; copies of the factory share one State, so later calls reuse that maker or, after a
 * failure, return null without trying again.
 */
#include "KvUi/shell/WebPageLoader.h"

#include <dlfcn.h>

#include <atomic>
#include <string>

#include "KvUi/shell/ProgramModule.h"
#include "KvUi/shell/UiLog.h"

namespace kv {
namespace {

using CreateFn = WebPage* (*)(QWidget*, WebPageEvents&);

std::atomic<bool> g_loaded{false};

}  // namespace

std::filesystem::path WebPagesModuleFile() { return ProgramModuleFile("KvUiWeb.dll"); }

bool WebPagesModuleLoaded() { return g_loaded; }

WebPageFactory LoadedWebPages(std::filesystem::path module) {
  struct State {
    bool tried = false;
    CreateFn create = nullptr;
  };
  auto state = std::make_shared<State>();
  return [state, module = std::move(module)](QWidget* parent, WebPageEvents& events) -> std::unique_ptr<WebPage> {
    if (!state->tried) {
      // Marked before opening, so a failure is reported once.
      state->tried = true;
      std::string why;
      if (void* handle = OpenProgramModule(module, why)) {
        state->create = reinterpret_cast<CreateFn>(::dlsym(handle, "KvUiCreateWebPage"));
        // Counts as loaded once the module is open, even when the maker is missing.
        g_loaded = true;
        if (!state->create) why = module.string() + " has no page maker";
      }
      if (!why.empty()) UiReport("KvUi: web dialogs stay empty: " + why);
    }
    return std::unique_ptr<WebPage>(state->create ? state->create(parent, events) : nullptr);
  };
}

}  // namespace kv
