#pragma once
// Where the provider finds the product's settings and files.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/RegistryKey.h"

// The root of the provider's settings reads.
kv::RegistryHive GetRegRoot();
// "SOFTWARE\tolvenmarkgate_accel".
std::string GetProductKeyPath();
std::string GetAdvKeyPath();
std::string GetAvKeyPath();
// The product's data folder (where the proxy keeps db.def), when it exists; looked up,
// never created.
std::optional<std::filesystem::path> GetInstallFolder();
// The folder of the provider's logs: "logs" below the data folder, when it exists.
std::optional<std::filesystem::path> GetLogFolder();
