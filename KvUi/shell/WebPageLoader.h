#pragma once
// The web dialogs' pages come from the module "libKvUiWeb.so" beside the product's
// libraries, loaded when the first page is made: until a web dialog opens, the web
// engine (and the graphics stack under it) is not in the program. Without the module a
// dialog stays empty, and the log says why, once.
#include <filesystem>

#include "KvUi/shell/WebPage.h"

namespace kv {

// The module's file: lib/ of the build folder, or beside the program where setup installs.
std::filesystem::path WebPagesModuleFile();
// Pages made by the module, loaded on first use from `module`.
WebPageFactory LoadedWebPages(std::filesystem::path module = WebPagesModuleFile());
// Whether the module (and so the web engine) was loaded into this process.
bool WebPagesModuleLoaded();

}  // namespace kv
