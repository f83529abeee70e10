#pragma once
// The program this process starts for work it keeps out of its own memory (web
// transfers, run by "<program> --kv-web-transfer"): set by the program's main, read by
// the libraries it loads, which each have their own copy of the code that uses it.
// Empty (the default): that work runs in the process itself.
#include <filesystem>

#include "platform/Export.h"

namespace kv {

KV_PLATFORM_API void SetHelperProgram(const std::filesystem::path& program);
KV_PLATFORM_API std::filesystem::path HelperProgram();

}  // namespace kv
