#pragma once
// The folder dialog with its checks: a root or mount point is refused with message 110,
// a file system with less free space than needed with message 137.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kv {

class SetupUi;

// Free space in KB of the file system holding a path; nothing when it cannot be asked.
using FreeSpaceFn = std::function<std::optional<uint64_t>(const std::string&)>;

// Opens the folder browser at `start` until a folder passes the checks; nothing on
// Cancel. `free_space` defaults to FreeSpaceKb.
std::optional<std::string> SelectInstallFolder(SetupUi& ui, const std::string& start, uint64_t total_kb,
                                               const FreeSpaceFn& free_space = {});

}  // namespace kv
