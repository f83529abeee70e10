#pragma once
// Parts of the program that pull in large libraries (the web engine, the transfer and
// crypto libraries) live in modules of their own, loaded when first needed, so that the
// tray alone does not carry them.
#include <filesystem>
#include <string>
#include <string_view>

namespace kv {

// Where the program finds its module `name` ("KvUiWeb.dll"): lib/ of the build folder,
// or beside the program where setup installs.
std::filesystem::path ProgramModuleFile(std::string_view name);

// Loads the module when it and its folder belong to root or to this user and nobody else
// may write them. Null with the reason in `why` otherwise.
void* OpenProgramModule(const std::filesystem::path& file, std::string& why);

// What the module's entry function `entry` returns (its table of functions), the module
// loaded on the first call for `file`; null when it cannot be loaded, and the log says
// so once, with `failing`: what fails without it.
const void* ProgramModuleEntry(const std::filesystem::path& file, const char* entry, const char* failing);

}  // namespace kv
