/*
 * Keeps the setup folder in the "SetupFolder" value of the product key in the registry. Every
 * registry failure, whether thrown or returned, becomes an empty text or false rather than an
 * exception.
 */
#include "common/SetupFolder.h"

#include "common/Brand.h"
#include "common/CUiRegistry.h"

namespace kv {
namespace {

constexpr const char* kSetupFolderValue = "SetupFolder";

std::string ProductKey() { return std::string("SOFTWARE\\") + GetBrand().GetProductId(); }

}  // namespace

std::string StoredSetupFolder() {
  try {
    CUiRegistry key(0);
    if (!key.Open(ProductKey(), false)) return {};
    return key.GetString(kSetupFolderValue);
  } catch (const CUiRegException&) {
    return {};
  }
}

bool StoreSetupFolder(const std::string& folder) {
  try {
    CUiRegistry key(0);
    // The key is created only when there is a folder to write. With no key, an empty folder has
    // nothing to remove, which counts as success.
    if (!key.Open(ProductKey(), !folder.empty())) return folder.empty();
    // A failed delete still counts as success when the value is absent afterwards.
    if (folder.empty()) return key.DeleteValue(kSetupFolderValue) || StoredSetupFolder().empty();
    return key.SetString(kSetupFolderValue, folder);
  } catch (const CUiRegException&) {
    return false;
  }
}

bool IsSetupFolder(const std::filesystem::path& folder) {
  const std::string stored = StoredSetupFolder();
  if (stored.empty()) return false;
  std::error_code ea, eb;
  const auto a = std::filesystem::canonical(stored, ea);
  const auto b = std::filesystem::canonical(folder, eb);
  // Both paths are made canonical, so links, "." parts and trailing separators do not affect the
  // comparison.
  return !ea && !eb && a == b && std::filesystem::is_directory(a, ea);
}

}  // namespace kv
