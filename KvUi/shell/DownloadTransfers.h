#pragma once
// The transfers behind the download workers and the update signature check, in the
// module "libKvUiDownload.so": the transfer library, TLS and the crypto library come
// into the program with the first download or check, not at start.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "KvUi/shell/DownloadWorkers.h"

namespace kv {

// A complete update file as the transfer left it, with the signature file fetched beside
// it (DownloadedUpdate::ParseSignatureFile reads it).
struct FetchedUpdate {
  uint64_t size = 0;
  std::string signature;
};

struct DownloadTransfers {
  // ConfigRefreshWorker::Fetch.
  int64_t (*fetch_config)(const std::string& url, const std::filesystem::path& folder, const std::atomic<bool>& stop);
  // The update and its signature; on kDownloadOk `target` holds the whole file (not yet
  // checked), otherwise neither it nor its ".part" is left.
  int64_t (*fetch_update)(const std::string& url, const std::filesystem::path& target, const std::atomic<bool>& stop,
                          const DownloadWorker::Post& post, FetchedUpdate& fetched);
  // True when `signature` is a good Ed25519 signature of the bytes by the 32-byte `key`.
  bool (*verify_ed25519)(const unsigned char* key, const unsigned char* bytes, size_t size, std::string_view signature);
};

// The module's file (ProgramModule.h).
std::filesystem::path DownloadModuleFile();
// The module's transfers, loaded on first use; null when it cannot be loaded (the log
// says why, once).
const DownloadTransfers* LoadedDownloadTransfers(const std::filesystem::path& module = DownloadModuleFile());

}  // namespace kv
