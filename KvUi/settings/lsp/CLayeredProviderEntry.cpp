/*
 * Removes one Winsock catalog entry, together with the layered chains that hold it, inside a
 * single catalog change, and reads the entry's library path.
 */
#include "KvUi/settings/lsp/CLayeredProviderEntry.h"

#include <algorithm>
#include <vector>

#include "KvUi/settings/lsp/LayeredProviderInstaller.h"
#include "KvUi/settings/lsp/LspTrace.h"

namespace kv {

int CLayeredProviderEntry::Uninstall() {
  // The chains and the entry go in one change of the catalog.
  kvcatalog::CatalogChange change;
  std::vector<WSAPROTOCOL_INFOW> all;
  if (!EnumProviders(all)) return 10107;
  // first keeps the earliest deinstall error; later failures do not replace it, and the removal
  // goes on.
  int first = 0;
  std::vector<GUID> removed;
  for (const auto& e : all) {
    if (e.ProtocolChain.ChainLen <= 1) continue;
    DWORD id = record_.dwCatalogEntryId;
    int position = GetChainPosition(e, &id);
    // A zero position is skipped, and so is a provider id already removed, so each id is
    // deinstalled only once.
    if (position == 0 || std::find(removed.begin(), removed.end(), e.ProviderId) != removed.end()) continue;
    LspTrace("Protocol found in chain in pos: %d\n", position);
    int err = 0;
    if (WSCDeinstallProvider(&e.ProviderId, &err) == SOCKET_ERROR && first == 0) first = err;
    removed.push_back(e.ProviderId);
  }
  int err = 0;
  if (WSCDeinstallProvider(&record_.ProviderId, &err) == SOCKET_ERROR && first == 0) first = err;
  if (change.ok()) {
    // A failing commit takes precedence over any deinstall error.
    if (int rc = change.Commit()) return rc;
  }
  return first;
}

std::string CLayeredProviderEntry::GetProviderPath() const {
  WCHAR path[MAX_PATH]{};
  int length = MAX_PATH;
  int err = 0;
  if (WSCGetProviderPath(&record_.ProviderId, path, &length, &err) == SOCKET_ERROR) return "";
  return kvcatalog::Narrow(path, MAX_PATH);
}

}  // namespace kv
