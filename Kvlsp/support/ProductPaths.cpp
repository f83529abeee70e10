/*
 * Builds the provider's settings key paths from the product key and finds its folders through the
 * platform lookup, creating nothing.
 */
#include "ProductPaths.h"

#include "platform/Paths.h"
#include "platform/ProductSettings.h"

kv::RegistryHive GetRegRoot() { return kv::RegistryHive::LocalMachine; }

std::string GetProductKeyPath() { return kv::ProductKeyPath(); }

// Subkeys are joined onto the product key with a backslash.
std::string GetAdvKeyPath() { return GetProductKeyPath() + "\\Adv"; }

std::string GetAvKeyPath() { return GetProductKeyPath() + "\\Av"; }

std::optional<std::filesystem::path> GetInstallFolder() { return kv::FindDataFolder(); }

std::optional<std::filesystem::path> GetLogFolder() {
  auto data = kv::FindDataFolder();
  if (!data) return std::nullopt;
  std::error_code ec;
  std::filesystem::path logs = *data / "logs";
  // The error_code overload keeps a failed check from throwing; a failure or a non-folder gives
  // nullopt.
  if (!std::filesystem::is_directory(logs, ec)) return std::nullopt;
  return logs;
}
