#pragma once
// The one mapping from a Windows file name that the product names, lists or compares
// (setup's file list, the model's file removal, the scanner) to the Linux file of the
// same name: '\' becomes '/', ".exe" is dropped ("KvClient.exe" -> "KvClient"), a
// library "<name>.dll" becomes "lib<name>.so"; other names stay. Only the last
// component is renamed. Lookups in a folder ignore case.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// "Kvlsp.dll" -> "libKvlsp.so", "logs\cplog.txt" -> "logs/cplog.txt".
std::string MapWindowsFileName(std::string_view name);

// True when the Windows name ends in the extension (".dll", case ignored).
bool HasWindowsExtension(std::string_view name, std::string_view ext);

// The existing file (or folder) below `folder` that the Windows name maps to, its last
// component compared without regard to case; nothing when there is none. Names that
// could leave the folder ("..", absolute) give nothing. Which folder holds a product
// file is ProductLayout's to say (common/ProductLayout.h).
std::optional<std::filesystem::path> FindMappedFile(const std::filesystem::path& folder,
                                                    std::string_view name);

// The path the mapped name has below the folder, whether or not it exists (an
// existing file of another case wins).
std::filesystem::path MappedPath(const std::filesystem::path& folder, std::string_view name);

}  // namespace kv
