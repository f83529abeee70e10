/*
 * Enters and removes the product's layered provider in the Winsock catalog through
 * WSCInstallProvider, WSCDeinstallProvider and a WSCWriteProviderOrder bound at run time.
 * Installation enters one hidden layered entry and reads the catalog into a Walk. It then builds a
 * chain over every base entry, a three-link chain when the antivirus layer's library path can be
 * read, and writes an order that puts every entry holding our layered id first. Each public change
 * runs its "Now" function inside AsOneChange, so the catalog is committed once per change. The
 * hooks guarded by gHookLock let tests replace the identifier source and the libraries the order
 * writer loads.
 */
#include "KvUi/settings/lsp/LayeredProviderInstaller.h"

#include <dlfcn.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "KvUi/settings/lsp/CProtocolCatalog.h"
#include "KvUi/settings/lsp/LspTrace.h"
#include "common/ProductLayout.h"
#include "common/WindowsFileName.h"
#include "platform/ModuleLoader.h"
#include "platform/Paths.h"

namespace kv {
namespace {

using WriteOrderFn = int (*)(DWORD*, DWORD);

// Guards the three hooks below; user code passed to SetUuidSource runs while it is held.
std::mutex gHookLock;
// Empty by default and after SetUuidSource with a null function; CreateUuid then uses libuuid.
std::function<bool(GUID&)> gUuidSource;
// Empty means WriteProviderOrder takes the library from the running product layout.
std::filesystem::path gWinsockLibrary;
std::filesystem::path gSpOrderLibrary;

// Runs several calls as one change of the catalog (kvcatalog::CatalogChange): a program
// that starts meanwhile reads the catalog before it or after it. What the calls wrote
// is kept whatever they answer, as when each call was a change of its own.
template <typename Calls>
bool AsOneChange(Calls&& calls) {
  // The change is opened before the calls run; when it did not open, nothing is committed and the
  // calls' own answer is returned.
  kvcatalog::CatalogChange change;
  const bool ok = calls();
  if (!change.ok()) return ok;
  // A commit that fails turns even a successful run into false.
  if (int rc = change.Commit()) {
    LspTrace("The change of the catalog cannot be kept: error %d.\n", rc);
    return false;
  }
  return ok;
}

// The 16 bytes are packed big-endian into the GUID fields; for example, bytes 12 34 56 78 become
// Data1 0x12345678 and bytes 8 to 15 go to Data4 unchanged.
bool CreateUuid(GUID& out) {
  {
    std::lock_guard<std::mutex> l(gHookLock);
    if (gUuidSource) return gUuidSource(out);
  }
  uuid_t u;
  uuid_generate(u);
  out.Data1 = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
  out.Data2 = static_cast<uint16_t>((u[4] << 8) | u[5]);
  out.Data3 = static_cast<uint16_t>((u[6] << 8) | u[7]);
  std::memcpy(out.Data4, u + 8, 8);
  return true;
}

std::string EntryName(const WSAPROTOCOL_INFOW& e) { return kvcatalog::Narrow(e.szProtocol, WSAPROTOCOL_LEN + 1); }

// Negative lengths become 0 and long ones MAX_PROTOCOL_CHAIN, so a loop over ChainEntries never
// reads past the array.
int ChainLength(const WSAPROTOCOL_INFOW& e) { return std::clamp(e.ProtocolChain.ChainLen, 0, MAX_PROTOCOL_CHAIN); }

bool IsBase(const WSAPROTOCOL_INFOW& e) { return e.ProtocolChain.ChainLen == BASE_PROTOCOL; }

// The array is zeroed before at most WSAPROTOCOL_LEN units are copied, so the last element of
// szProtocol stays zero and a longer name is cut.
void SetEntryName(WSAPROTOCOL_INFOW& e, const std::string& name) {
  std::u16string wide = kvcatalog::Widen(name);
  if (wide.size() > static_cast<size_t>(WSAPROTOCOL_LEN)) wide.resize(WSAPROTOCOL_LEN);
  std::memset(e.szProtocol, 0, sizeof e.szProtocol);
  std::memcpy(e.szProtocol, wide.data(), wide.size() * sizeof(WCHAR));
}

// A chain entry over `base` with the given links (the base id is added last).
int InstallChain(const std::filesystem::path& library, const WSAPROTOCOL_INFOW& base,
                 const std::vector<DWORD>& links, const std::string& prefix) {
  // The chain keeps the base's family, type, protocol and flags but loses XP1_IFS_HANDLES.
  WSAPROTOCOL_INFOW chain = base;
  chain.dwServiceFlags1 &= ~XP1_IFS_HANDLES;
  GUID id{};
  if (!CreateUuid(id)) {
    LspTrace("UuidCreate Failed\n");
    return kUuidCreateFailed;
  }
  chain.ProviderId = id;
  // ChainLen counts the links plus the base: one link gives 2 and two links give 3; ChainEntries
  // is cleared first so no id copied from the base remains.
  chain.ProtocolChain.ChainLen = static_cast<int>(links.size()) + 1;
  std::memset(chain.ProtocolChain.ChainEntries, 0, sizeof chain.ProtocolChain.ChainEntries);
  for (size_t i = 0; i < links.size(); ++i) chain.ProtocolChain.ChainEntries[i] = links[i];
  chain.ProtocolChain.ChainEntries[links.size()] = base.dwCatalogEntryId;
  SetEntryName(chain, prefix + EntryName(base));
  std::u16string path = kvcatalog::Widen(library.string());
  int err = 0;
  // A failure that leaves err at 0 still returns a nonzero value, so a caller never reads it as
  // success.
  if (WSCInstallProvider(&id, path.c_str(), &chain, 1, &err) == SOCKET_ERROR) return err != 0 ? err : 10107;
  return 0;
}

// Traces one chain installation; true when it worked.
bool TraceChain(const WSAPROTOCOL_INFOW& base, int rc) {
  // The return value feeds the failure counts of InstallChainsForIds.
  std::string name = EntryName(base);
  if (rc != 0) {
    LspTrace("Installation over %s failed with error %ld.\n", name.c_str(), static_cast<long>(rc));
    return false;
  }
  LspTrace("Installed over %s.\n", name.c_str());
  return true;
}

// Cuts to kMaxChainPrefix (10) characters; "KvAvLSP " has 8 and is kept whole.
std::string Prefix(const char* prefix) { return std::string(prefix).substr(0, kMaxChainPrefix); }

// One read of the catalog; `bases` points into `all`, so `all` must not change while the pointers
// are used, and an id of 0 means that entry was not found.
struct Walk {
  std::vector<WSAPROTOCOL_INFOW> all;
  DWORD layeredId = 0;
  DWORD antivirusId = 0;
  std::vector<const WSAPROTOCOL_INFOW*> bases;
};

// When several entries match a GUID, the last one in catalog order wins.
bool ReadWalk(Walk& w) {
  if (!EnumProviders(w.all)) return false;
  for (const auto& e : w.all) {
    if (e.ProtocolChain.ChainLen == LAYERED_PROTOCOL && e.ProviderId == kLayeredProviderGuid) w.layeredId = e.dwCatalogEntryId;
    if (e.ProtocolChain.ChainLen == LAYERED_PROTOCOL && e.ProviderId == kAntivirusProviderGuid) {
      w.antivirusId = e.dwCatalogEntryId;
    }
    if (IsBase(e)) w.bases.push_back(&e);
  }
  return true;
}

// An empty string stands for an unknown provider or a failed call; the callers treat an empty
// antivirus path as "layer not installed".
std::string ProviderPathOf(const GUID& id) {
  WCHAR path[MAX_PATH]{};
  int length = MAX_PATH;
  int err = 0;
  if (WSCGetProviderPath(&id, path, &length, &err) == SOCKET_ERROR) return "";
  return kvcatalog::Narrow(path, MAX_PATH);
}

// Removes every chain entry that holds `id` above its base; false when one failed.
bool RemoveChainsHolding(const Walk& w, DWORD id) {
  // A provider id is deinstalled only once, and it is recorded even when the removal failed, so a
  // failure is not retried within this walk.
  bool ok = true;
  std::vector<GUID> removed;
  for (const auto& e : w.all) {
    DWORD wanted = id;
    if (GetChainPosition(e, &wanted) == 0) continue;
    if (std::find(removed.begin(), removed.end(), e.ProviderId) != removed.end()) continue;
    int err = 0;
    if (WSCDeinstallProvider(&e.ProviderId, &err) == SOCKET_ERROR) {
      LspTrace("Removal of %s failed with error %d.\n", EntryName(e).c_str(), err);
      ok = false;
    }
    removed.push_back(e.ProviderId);
  }
  return ok;
}

// The ids of the entries holding `id` first, then the others, in catalog order.
std::vector<DWORD> OrderWithFirst(const std::vector<WSAPROTOCOL_INFOW>& all, DWORD id, size_t* holding) {
  // A stable partition: with entries 1001 (base), 1002 (chain over ours), 1003 (base) and 1004
  // (chain over ours), the result is 1002, 1004, 1001, 1003 with *holding set to 2.
  std::vector<DWORD> first, rest;
  for (const auto& e : all) {
    DWORD wanted = id;
    (GetChainPosition(e, &wanted) > 0 ? first : rest).push_back(e.dwCatalogEntryId);
  }
  *holding = first.size();
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

bool WriteOrder(const std::vector<DWORD>& order) {
  LspTrace("Saving New Protocol Order\n");
  int rc = WriteProviderOrder(order.data(), static_cast<DWORD>(order.size()));
  if (rc != 0) {
    LspTrace("Reordering failed with error %ld\n", static_cast<long>(rc));
    return false;
  }
  return true;
}

// The base entries name the installation's own libkvws2.so (a catalog made by another
// installation, or by a build tree that moved, names one that may be gone).
bool RepointBaseEntriesTo(const std::filesystem::path& winsock) {
  // A missing library is only traced and counts as success, so installation goes on with the base
  // entries unchanged.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(winsock, ec)) {
    LspTrace("The Winsock library %s is missing.\n", winsock.c_str());
    return true;
  }
  if (int rc = kvcatalog::RepointBaseEntries(winsock.string())) {
    LspTrace("The base entries cannot name %s: error %d.\n", winsock.c_str(), rc);
    return false;
  }
  return true;
}

}  // namespace

// An empty path when our layered entry is not in the catalog or its path cannot be read.
std::filesystem::path ProviderLibraryOfCatalog() { return ProviderPathOf(kLayeredProviderGuid); }

// True only when our layered entry exists, its library equals the one for `programFolder` as a
// string, every base entry's library file exists, and the first TCP/IPv4 entry in catalog order
// holds ours.
bool ProviderChainsLead(const std::filesystem::path& programFolder) {
  std::vector<WSAPROTOCOL_INFOW> all;
  if (!EnumProviders(all)) return false;
  DWORD layeredId = 0;
  for (const auto& e : all)
    if (e.ProtocolChain.ChainLen == LAYERED_PROTOCOL && e.ProviderId == kLayeredProviderGuid) layeredId = e.dwCatalogEntryId;
  if (layeredId == 0 || ProviderPathOf(kLayeredProviderGuid) != ProviderLibraryPath(programFolder).string()) return false;
  for (const auto& e : all) {
    std::error_code ec;
    if (IsBase(e) && !std::filesystem::is_regular_file(ProviderPathOf(e.ProviderId), ec)) return false;
  }
  // The entry a program's first TCP/IPv4 socket takes is one of our chains.
  for (const auto& e : all) {
    // Layered entries (ChainLen below BASE_PROTOCOL) are skipped, and only the first matching
    // entry decides the result.
    if (e.iAddressFamily != 2 || e.iSocketType != 1 || e.ProtocolChain.ChainLen < BASE_PROTOCOL) continue;
    DWORD wanted = layeredId;
    return GetChainPosition(e, &wanted) > 0;
  }
  return false;
}

// Always asks for a fresh listing and copies it out, because the catalog object is local.
bool EnumProviders(std::vector<WSAPROTOCOL_INFOW>& out) {
  CProtocolCatalog catalog;
  if (catalog.EnumProtocols(true) != 0) return false;
  out.assign(catalog.Protocols().begin(), catalog.Protocols().end());
  return true;
}

bool IsLayeredProviderInstalled(DWORD* id) {
  std::vector<WSAPROTOCOL_INFOW> all;
  if (!EnumProviders(all)) return false;
  for (const auto& e : all) {
    if (e.ProtocolChain.ChainLen == LAYERED_PROTOCOL && e.ProviderId == kLayeredProviderGuid) {
      if (id != nullptr) *id = e.dwCatalogEntryId;
      return true;
    }
  }
  return false;
}

// Falls back to the unresolved path when absolute() fails; either way the result is normalised, so
// "a/./b/../c" becomes "a/c".
std::filesystem::path ProviderLibraryPath(const std::filesystem::path& programFolder) {
  const std::filesystem::path found = ProductLayoutOfProgramFolder(programFolder).File(kProviderLibraryName);
  std::error_code ec;
  auto absolute = std::filesystem::absolute(found, ec);
  return (ec ? found : absolute).lexically_normal();
}

std::filesystem::path WinsockLibraryPath(const std::filesystem::path& programFolder) {
  return ProviderLibraryPath(programFolder).parent_path() / MapWindowsFileName(kWinsockLibraryName);
}

// The entry is a hidden TCP/IPv4 stream entry with 16-byte addresses under our fixed GUID; its
// catalog id is read back from a fresh listing, and not finding it returns a nonzero error.
int InstallLayeredEntry(const std::filesystem::path& library, DWORD* id) {
  WSAPROTOCOL_INFOW layered{};
  layered.dwProviderFlags = PFL_HIDDEN;
  layered.ProviderId = kLayeredProviderGuid;
  layered.ProtocolChain.ChainLen = LAYERED_PROTOCOL;
  layered.iAddressFamily = 2;
  layered.iMaxSockAddr = 16;
  layered.iMinSockAddr = 16;
  layered.iSocketType = 1;
  layered.iProtocol = 6;
  SetEntryName(layered, kLayeredEntryName);
  std::u16string path = kvcatalog::Widen(library.string());
  int err = 0;
  if (WSCInstallProvider(&kLayeredProviderGuid, path.c_str(), &layered, 1, &err) == SOCKET_ERROR) {
    return err != 0 ? err : 10107;
  }
  DWORD installed = 0;
  if (!IsLayeredProviderInstalled(&installed)) return 10107;
  if (id != nullptr) *id = installed;
  return 0;
}

// Entries that are not base entries are refused with 10022 before any identifier is made.
int InstallChainEntry(const std::filesystem::path& library, const WSAPROTOCOL_INFOW& base, DWORD layeredId,
                      const std::string& prefix) {
  if (!IsBase(base)) return 10022;
  return InstallChain(library, base, {layeredId}, prefix.substr(0, kMaxChainPrefix));
}

// Each prefix is cut on its own before they are joined, so the joined prefix ("KvLSP KvAvLSP ", 14
// characters) can exceed kMaxChainPrefix.
int InstallDoubleChainEntry(const std::filesystem::path& library, const WSAPROTOCOL_INFOW& base, DWORD firstId,
                            DWORD secondId, bool firstOnTop) {
  if (!IsBase(base)) return 10022;
  if (firstOnTop) return InstallChain(library, base, {firstId, secondId}, Prefix(kChainPrefix) + Prefix(kAntivirusChainPrefix));
  return InstallChain(library, base, {secondId, firstId}, Prefix(kAntivirusChainPrefix) + Prefix(kChainPrefix));
}

// Only the links before the last are searched: for a chain [L, A, B] it gives 1 for L, 2 for A and
// 0 for the base B. A lookup that fails leaves *layeredId at 0, so the next call looks it up
// again.
int GetChainPosition(const WSAPROTOCOL_INFOW& entry, DWORD* layeredId) {
  DWORD own = 0;
  if (layeredId == nullptr) layeredId = &own;
  if (*layeredId == 0 && !IsLayeredProviderInstalled(layeredId)) return 0;
  int length = ChainLength(entry);
  for (int i = 0; i + 1 < length; ++i) {
    if (entry.ProtocolChain.ChainEntries[i] == *layeredId) return i + 1;
  }
  return 0;
}

// Ids missing from the map or mapped to null are skipped and not counted as failures.
int InstallChainsForIds(const std::vector<DWORD>& ids, const CatalogMap& entries,
                        const std::filesystem::path& library, DWORD layeredId, const std::string& prefix) {
  int failed = 0;
  for (DWORD id : ids) {
    auto it = entries.find(id);
    if (it == entries.end() || it->second == nullptr) continue;
    if (!TraceChain(*it->second, InstallChainEntry(library, *it->second, layeredId, prefix))) ++failed;
  }
  return failed;
}

// Same walk as above, each base getting a three-link chain.
int InstallChainsForIds(const std::vector<DWORD>& ids, const CatalogMap& entries,
                        const std::filesystem::path& library, DWORD firstId, DWORD secondId, bool firstOnTop) {
  int failed = 0;
  for (DWORD id : ids) {
    auto it = entries.find(id);
    if (it == entries.end() || it->second == nullptr) continue;
    if (!TraceChain(*it->second, InstallDoubleChainEntry(library, *it->second, firstId, secondId, firstOnTop))) {
      ++failed;
    }
  }
  return failed;
}

// The changes themselves; the functions of the same name without "Now" run each as one
// change of the catalog.
static bool InstallLayeredProviderNow(const std::filesystem::path& programFolder, bool force);
static bool ReorderProviderChainsNow(const std::filesystem::path& programFolder, bool keepOrder);
static bool MoveChainsFirstNow(DWORD layeredId);
static bool UninstallLayeredProviderNow();

bool InstallLayeredProvider(const std::filesystem::path& programFolder, bool force) {
  return AsOneChange([&] { return InstallLayeredProviderNow(programFolder, force); });
}

// The base entries are repointed first. Without `force`, an existing layered entry ends the call
// with false and no change; with `force`, the layered entry must already be there.
static bool InstallLayeredProviderNow(const std::filesystem::path& programFolder, bool force) {
  const std::filesystem::path library = ProviderLibraryPath(programFolder);
  if (!RepointBaseEntriesTo(WinsockLibraryPath(programFolder))) return false;
  if (!force) {
    if (IsLayeredProviderInstalled()) return false;
    if (int rc = InstallLayeredEntry(library, nullptr)) {
      LspTrace("Installation of %s failed with error %ld.\n", kLayeredEntryName, static_cast<long>(rc));
      return false;
    }
  }
  Walk w;
  if (!ReadWalk(w)) return false;
  if (w.layeredId == 0) {
    LspTrace("%s is not in the catalog.\n", kLayeredEntryName);
    return false;
  }
  std::vector<DWORD> ids;
  CatalogMap entries;
  for (const auto* b : w.bases) {
    ids.push_back(b->dwCatalogEntryId);
    entries[b->dwCatalogEntryId] = b;
  }
  bool ok = true;
  // When the antivirus layer's path can be read, its chains are removed and every base gets a
  // chain with ours on top; a failed removal still lets the chains be installed.
  const std::string antivirusPath = w.antivirusId != 0 ? ProviderPathOf(kAntivirusProviderGuid) : "";
  if (!antivirusPath.empty()) {
    ok = RemoveChainsHolding(w, w.antivirusId);
    ok = InstallChainsForIds(ids, entries, library, w.layeredId, w.antivirusId, true) == 0 && ok;
  } else {
    ok = InstallChainsForIds(ids, entries, library, w.layeredId, Prefix(kChainPrefix)) == 0;
  }
  // keepOrder is true here, so the reorder never calls back into a forced installation.
  return ReorderProviderChains(programFolder, true) && ok;
}

bool ReorderProviderChains(const std::filesystem::path& programFolder, bool keepOrder) {
  return AsOneChange([&] { return ReorderProviderChainsNow(programFolder, keepOrder); });
}

// With no entry holding ours and !keepOrder, the chains are rebuilt by a forced installation. That
// installation reorders with keepOrder true, so this recursion goes one level deep; otherwise the
// order is written, unchanged when nothing holds ours.
static bool ReorderProviderChainsNow(const std::filesystem::path& programFolder, bool keepOrder) {
  DWORD layeredId = 0;
  if (!IsLayeredProviderInstalled(&layeredId)) return false;
  LspTrace("Preparing To Reorder Installed Chains\n");
  std::vector<WSAPROTOCOL_INFOW> all;
  if (!EnumProviders(all)) return false;
  size_t holding = 0;
  std::vector<DWORD> order = OrderWithFirst(all, layeredId, &holding);
  if (holding == 0 && !keepOrder) return InstallLayeredProvider(programFolder, true);
  return WriteOrder(order);
}

bool MoveChainsFirst(DWORD layeredId) {
  return AsOneChange([&] { return MoveChainsFirstNow(layeredId); });
}

// False for an id of 0, an unreadable catalog, or no entry holding the id; no order is written
// then.
static bool MoveChainsFirstNow(DWORD layeredId) {
  std::vector<WSAPROTOCOL_INFOW> all;
  if (layeredId == 0 || !EnumProviders(all)) return false;
  size_t holding = 0;
  std::vector<DWORD> order = OrderWithFirst(all, layeredId, &holding);
  if (holding == 0) return false;
  return WriteOrder(order);
}

bool UninstallLayeredProvider() {
  return AsOneChange([&] { return UninstallLayeredProviderNow(); });
}

// Our chains are removed first, the antivirus layer's own two-link chains are rebuilt from its
// library and moved to the head, and only then is our layered entry removed. The catalog reset
// comes last.
static bool UninstallLayeredProviderNow() {
  Walk w;
  if (!ReadWalk(w)) return false;
  if (w.layeredId == 0) return true;
  bool ok = RemoveChainsHolding(w, w.layeredId);
  const std::string antivirusPath = w.antivirusId != 0 ? ProviderPathOf(kAntivirusProviderGuid) : "";
  if (!antivirusPath.empty()) {
    std::vector<DWORD> ids;
    CatalogMap entries;
    for (const auto* b : w.bases) {
      ids.push_back(b->dwCatalogEntryId);
      entries[b->dwCatalogEntryId] = b;
    }
    ok = InstallChainsForIds(ids, entries, antivirusPath, w.antivirusId, Prefix(kAntivirusChainPrefix)) == 0 && ok;
    ok = MoveChainsFirst(w.antivirusId) && ok;
  }
  int err = 0;
  if (WSCDeinstallProvider(&kLayeredProviderGuid, &err) == SOCKET_ERROR) {
    LspTrace("Removal of %s failed with error %d.\n", kLayeredEntryName, err);
    ok = false;
  }
  // Left with nothing but the base entries, the catalog is a fresh machine's again: its
  // base entries would otherwise name a library that the uninstall removes.
  if (int rc = kvcatalog::RemoveIfOnlyBaseEntries()) {
    LspTrace("The catalog cannot be reset: error %d.\n", rc);
    ok = false;
  }
  return ok;
}

// Empty paths bring back the defaults of the running layout.
void SetProviderOrderLibraries(std::filesystem::path winsock, std::filesystem::path spOrder) {
  std::lock_guard<std::mutex> l(gHookLock);
  gWinsockLibrary = std::move(winsock);
  gSpOrderLibrary = std::move(spOrder);
}

void SetUuidSource(std::function<bool(GUID&)> source) {
  std::lock_guard<std::mutex> l(gHookLock);
  gUuidSource = std::move(source);
}

// The Winsock library is tried first; SpOrder is loaded only when that library is unusable or
// lacks WSCWriteProviderOrder. Not loading SpOrder gives kErrorDllNotFound and a missing entry
// point gives kTypeDllFunctionNotFound. The ids are copied before the call, and both libraries are
// closed afterwards in reverse order.
int WriteProviderOrder(const DWORD* ids, DWORD count) {
  std::filesystem::path winsock, spOrder;
  {
    std::lock_guard<std::mutex> l(gHookLock);
    const ProductLayout layout = RunningProductLayout();
    winsock = gWinsockLibrary.empty() ? layout.File(kWinsockLibraryName) : gWinsockLibrary;
    spOrder = gSpOrderLibrary.empty() ? layout.File("SpOrder.dll") : gSpOrderLibrary;
  }
  std::vector<DWORD> order(ids, ids + count);
  // A nonzero CheckModuleFile result skips loading that file.
  void* first = CheckModuleFile(winsock) ? nullptr : dlopen(winsock.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto write = first != nullptr ? reinterpret_cast<WriteOrderFn>(dlsym(first, "WSCWriteProviderOrder")) : nullptr;
  void* second = nullptr;
  int rc = 0;
  if (write == nullptr) {
    second = CheckModuleFile(spOrder) ? nullptr : dlopen(spOrder.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (second == nullptr) {
      rc = kErrorDllNotFound;
    } else {
      write = reinterpret_cast<WriteOrderFn>(dlsym(second, "WSCWriteProviderOrder"));
      if (write == nullptr) rc = kTypeDllFunctionNotFound;
    }
  }
  if (write != nullptr) rc = write(order.data(), count);
  if (second != nullptr) dlclose(second);
  if (first != nullptr) dlclose(first);
  return rc;
}

}  // namespace kv
