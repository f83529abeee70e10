// A pass-through layered provider for three-link chains (it stands for the antivirus
// layer {BF67E546-1A05-4B16-BF47-9159C17B0137}): it starts the next link of the chain
// and hands its procedure table on unchanged.
#include <dlfcn.h>

#include <string>
#include <vector>

#include "Kvlsp/include/WinsockSpi.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr GUID kLayerGuid = {0xBF67E546, 0x1A05, 0x4B16, {0xBF, 0x47, 0x91, 0x59, 0xC1, 0x7B, 0x01, 0x37}};
// Catalog id from the info this provider was started with, reported by testlayer_started_with.
DWORD gStartedWith = 0;
}  // namespace

EXPORT DWORD testlayer_started_with() { return gStartedWith; }

EXPORT int WSPStartup(WORD version, WSPDATA* data, WSAPROTOCOL_INFOW* info, WSPUPCALLTABLE upcalls,
                      WSPPROC_TABLE* table) {
  gStartedWith = info->dwCatalogEntryId;
  data->wVersion = data->wHighVersion = kWinsockVersion22;
  // WSCEnumProtocols is found among the process's global symbols, where the harness places its
  // stub library by loading it with RTLD_GLOBAL.
  auto enumProtocols = reinterpret_cast<LPWSCENUMPROTOCOLS>(dlsym(RTLD_DEFAULT, "WSCEnumProtocols"));
  if (enumProtocols == nullptr) return 10092;
  DWORD size = 0;
  int err = 0;
  // The first call only reports the size needed; one extra entry is allowed in case the catalog
  // changes between the two calls.
  enumProtocols(nullptr, nullptr, &size, &err);
  std::vector<WSAPROTOCOL_INFOW> all(size / sizeof(WSAPROTOCOL_INFOW) + 1);
  size = static_cast<DWORD>(all.size() * sizeof(WSAPROTOCOL_INFOW));
  int count = enumProtocols(nullptr, all.data(), &size, &err);
  if (count <= 0) return 10091;
  DWORD own = 0;
  for (int i = 0; i < count; ++i) {
    // This layer's own id is the layered entry carrying kLayerGuid; if there are several, the last
    // one wins.
    if (all[i].ProviderId == kLayerGuid && all[i].ProtocolChain.ChainLen == LAYERED_PROTOCOL) own = all[i].dwCatalogEntryId;
  }
  const WSAPROTOCOLCHAIN& chain = info->ProtocolChain;
  int at = -1;
  for (int i = 0; i < chain.ChainLen && i < MAX_PROTOCOL_CHAIN; ++i) {
    if (chain.ChainEntries[i] == own) at = i;
  }
  // This layer must be in the chain and must not be its last link.
  if (own == 0 || at < 0 || at + 1 >= chain.ChainLen) return 10091;
  const WSAPROTOCOL_INFOW* next = nullptr;
  for (int i = 0; i < count; ++i) {
    if (all[i].dwCatalogEntryId == chain.ChainEntries[at + 1]) next = &all[i];
  }
  if (next == nullptr) return 10091;
  WCHAR wide[MAX_PATH]{};
  int length = MAX_PATH;
  GUID id = next->ProviderId;
  if (upcalls.lpWPUGetProviderPath(&id, wide, &length, &err) != 0) return err;
  std::string path;
  for (int i = 0; i < MAX_PATH && wide[i] != 0; ++i) path += static_cast<char>(wide[i]);
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto startup = lib ? reinterpret_cast<LPWSPSTARTUP>(dlsym(lib, "WSPStartup")) : nullptr;
  if (startup == nullptr) return 10106;
  // Worked case: with ChainLen 3 and this layer at 0, the next link (1) is not the last, so it
  // gets the whole chain info and can find itself; with this layer at 1, the next link (2) is the
  // base and gets its own entry.
  WSAPROTOCOL_INFOW startInfo = at + 1 == chain.ChainLen - 1 ? *next : *info;
  WSPDATA lower{};
  // The next link fills the caller's table directly, so its procedures pass upward unchanged; its
  // WSPDATA is discarded.
  return startup(version, &lower, &startInfo, upcalls, table);
}
