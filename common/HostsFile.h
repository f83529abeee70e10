#pragma once
// The system's hosts file and its backup "hosts.kvr" beside it.
#include <filesystem>
#include <system_error>

namespace kv {

// The folder of the hosts file: the product setting "HostsFolder" (environment variable
// KV_HOSTS_DIR first; tests point it at a folder of their own), else "/etc".
std::filesystem::path GetHostsFolder();

// Renames "hosts" in the hosts folder to "hosts.kvr". An existing "hosts.kvr" is never
// overwritten (EEXIST): it holds the file as it was before the product changed it.
std::error_code BackupHostsFile();

// Renames "hosts.kvr" back to "hosts". An existing "hosts" is never overwritten
// (EEXIST).
std::error_code RestoreHostsFile();

}  // namespace kv
