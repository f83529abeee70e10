#pragma once
// The Winsock catalog as the provider sees it: every entry in catalog order, the
// provider's own layered entry ("self"), and the next provider of each chain, loaded
// the first time a socket of that entry is asked for.
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "CNextProvider.h"
#include "Kvlsp/include/WinsockSpi.h"
#include "Kvlsp/support/WideText.h"

namespace kvlsp {

// The provider's identity: the provider id of its layered catalog entry.
inline constexpr GUID kProviderGuid = {0xA7468396, 0x22E8, 0x4F3F, {0xBE, 0x3A, 0xF0, 0x4F, 0xC5, 0x46, 0x16, 0x81}};

struct CProviderEntry {
  std::string path;  // the provider's library, as the catalog names it
  WSAPROTOCOL_INFOW info{};
  std::shared_ptr<CNextProvider> next;
  CProviderEntry* nextEntry = nullptr;
};

class CProviderCatalog {
 public:
  // Reads the catalog through WSCEnumProtocols and the paths through the
  // WPUGetProviderPath upcall. 0, 8 (no memory), 10091 (no catalog, no own entry) or
  // the upcall's error.
  int Build(LPWSCENUMPROTOCOLS enumProtocols, const WSPUPCALLTABLE& upcalls, const GUID& self = kProviderGuid);

  // The next provider for sockets of `info`'s catalog entry, loaded on first use;
  // `baseEntry` is set when that provider is the chain's base provider.
  int FindNextProvider(const WSAPROTOCOL_INFOW& info, const WSPUPCALLTABLE& upcalls,
                       std::shared_ptr<CNextProvider>& next, const CProviderEntry** baseEntry);
  // 0, or 10091 when no entry has that id.
  int FindEntry(DWORD catalogEntryId, const CProviderEntry** out);
  // The catalog id of the own layered entry (0 before Build succeeded).
  DWORD OwnCatalogId() const { return self_ ? self_->info.dwCatalogEntryId : 0; }
  size_t Count() const { return entries_.size(); }
  // Held across fork (see RegisterForkHandlers).
  void LockForFork() { lock_.lock(); }
  void UnlockAfterFork() { lock_.unlock(); }

 private:
  CProviderEntry* Find(DWORD catalogEntryId);

  std::mutex lock_;
  std::list<CProviderEntry> entries_;
  CProviderEntry* self_ = nullptr;
};


}  // namespace kvlsp
