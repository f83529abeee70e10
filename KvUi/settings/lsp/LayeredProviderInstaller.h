#pragma once
// Enters the product's layered provider in the Winsock catalog and removes it: one
// hidden layered entry and a chain over every base entry, at the head of the catalog
// order. The antivirus layer's entry (installed by another component) is recognised:
// its chains are rebuilt under ours on installation and restored on removal.
// Traces go to standard output and, while the product log is on, to logs/KvUi.log.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Kvlsp/preload/WinsockCatalog.h"

namespace kv {

inline constexpr GUID kLayeredProviderGuid = {0xA7468396, 0x22E8, 0x4F3F, {0xBE, 0x3A, 0xF0, 0x4F, 0xC5, 0x46, 0x16, 0x81}};
inline constexpr GUID kAntivirusProviderGuid = {0xBF67E546, 0x1A05, 0x4B16, {0xBF, 0x47, 0x91, 0x59, 0xC1, 0x7B, 0x01, 0x37}};
inline constexpr const char* kLayeredEntryName = "Kelvarion LP";
inline constexpr const char* kChainPrefix = "KvLSP ";
inline constexpr const char* kAntivirusChainPrefix = "KvAvLSP ";
inline constexpr const char* kProviderLibraryName = "Kvlsp.dll";
// Longest chain-name prefix taken.
inline constexpr size_t kMaxChainPrefix = 10;

// WriteProviderOrder's failures when no library has WSCWriteProviderOrder.
inline constexpr int kErrorDllNotFound = 1157;
inline constexpr int kTypeDllFunctionNotFound = static_cast<int>(0x8002802Bu);  // TYPE_E_DLLFUNCTIONNOTFOUND
// A chain entry that got no identifier (RPC_S_UUID_NO_ADDRESS).
inline constexpr int kUuidCreateFailed = 1739;

// Every protocol entry of the catalog in catalog order; false when it cannot be read.
bool EnumProviders(std::vector<WSAPROTOCOL_INFOW>& out);
// True when our layered entry is in the catalog; its catalog id in `id`.
bool IsLayeredProviderInstalled(DWORD* id = nullptr);

// The library our entries name: the absolute path of libKvlsp.so for the program
// folder (in an installed tree, its sibling "lib").
std::filesystem::path ProviderLibraryPath(const std::filesystem::path& programFolder);

int InstallLayeredEntry(const std::filesystem::path& library, DWORD* id);
// A two-link chain [layeredId, base] named prefix + base name. 0 on success.
int InstallChainEntry(const std::filesystem::path& library, const WSAPROTOCOL_INFOW& base, DWORD layeredId,
                      const std::string& prefix);
// A three-link chain over the base: [first, second, base] named "KvLSP KvAvLSP " + base
// name when `firstOnTop`, else [second, first, base] named "KvAvLSP KvLSP " + base name.
int InstallDoubleChainEntry(const std::filesystem::path& library, const WSAPROTOCOL_INFOW& base, DWORD firstId,
                            DWORD secondId, bool firstOnTop);

// 1-based position of `*layeredId` among the links above the entry's base; 0 when
// absent or when the entry is no chain. A `*layeredId` of 0 is looked up (our layered
// entry) and stored back, so one lookup serves a whole walk.
int GetChainPosition(const WSAPROTOCOL_INFOW& entry, DWORD* layeredId);

// The layered entry (unless `force`) and the chains, then the order. False when the
// entry was already there (without force), when anything failed, or when (forced) no
// layered entry was found.
bool InstallLayeredProvider(const std::filesystem::path& programFolder, bool force);
// Puts our chains at the head; with none and !keepOrder the chains are rebuilt.
bool ReorderProviderChains(const std::filesystem::path& programFolder, bool keepOrder);
// Puts the chains holding `layeredId` at the head; true when an order was written.
bool MoveChainsFirst(DWORD layeredId);
// Removes our chains and entry (restoring the antivirus layer's own chains when that
// layer is installed). True when everything was removed or nothing was installed.
bool UninstallLayeredProvider();
// WSCWriteProviderOrder of the Winsock library, else of SpOrder: 0 or an error number.
int WriteProviderOrder(const DWORD* ids, DWORD count);

// For each id in order, the entry of the map (when present and not null) is handed to
// the chain installer. The number of chains that failed.
using CatalogMap = std::map<DWORD, const WSAPROTOCOL_INFOW*>;
int InstallChainsForIds(const std::vector<DWORD>& ids, const CatalogMap& entries,
                        const std::filesystem::path& library, DWORD layeredId, const std::string& prefix);
int InstallChainsForIds(const std::vector<DWORD>& ids, const CatalogMap& entries,
                        const std::filesystem::path& library, DWORD firstId, DWORD secondId, bool firstOnTop);

// The libraries WriteProviderOrder loads by name (default: libkvws2.so, which plays the
// Winsock library, and libSpOrder.so, both in kv::LibraryFolder()).
void SetProviderOrderLibraries(std::filesystem::path winsock, std::filesystem::path spOrder);
// Replaces the identifier source (libuuid) for tests; null restores it.
void SetUuidSource(std::function<bool(GUID&)> source);

}  // namespace kv
