/*
 * Builds an in-memory copy of the Winsock catalog and finds, per entry, the provider that follows
 * this one in its protocol chain. Build must succeed first: it fills entries_ and sets self_,
 * which FindNextProvider needs. Entries live in a std::list, so the pointers held in self_ and
 * nextEntry stay valid as more are added. FindNextProvider loads the next provider once per entry
 * and caches it there under lock_.
 */
#include "CProviderCatalog.h"

#include <new>
#include <vector>

namespace kvlsp {

int CProviderCatalog::Build(LPWSCENUMPROTOCOLS enumProtocols, const WSPUPCALLTABLE& upcalls, const GUID& self) {
  DWORD size = 0;
  int err = 0;
  // The sizing call is expected to fail and report the needed size; success or a zero size is
  // treated as no catalog.
  if (enumProtocols(nullptr, nullptr, &size, &err) != SOCKET_ERROR || size == 0) {
    // A first call with no buffer must ask for one; anything else is no catalog.
    return 10091;
  }
  std::vector<WSAPROTOCOL_INFOW> buffer;
  try {
    // The extra element covers a size that is not a whole multiple of the struct.
    buffer.resize(size / sizeof(WSAPROTOCOL_INFOW) + 1);
  } catch (const std::bad_alloc&) {
    return 8;
  }
  DWORD length = static_cast<DWORD>(buffer.size() * sizeof(WSAPROTOCOL_INFOW));
  int count = enumProtocols(nullptr, buffer.data(), &length, &err);
  if (count == SOCKET_ERROR || count <= 0) return 10091;
  // A count larger than the buffer would read past it, so it is rejected.
  if (static_cast<size_t>(count) > buffer.size()) return 10091;
  for (int i = 0; i < count; ++i) {
    CProviderEntry entry;
    entry.info = buffer[i];
    WCHAR path[MAX_PATH * 2]{};
    int pathLength = MAX_PATH * 2;
    int upErr = 0;
    if (upcalls.lpWPUGetProviderPath(&entry.info.ProviderId, path, &pathLength, &upErr) == SOCKET_ERROR) {
      return upErr != 0 ? upErr : 10091;
    }
    entry.path = NarrowText(path, MAX_PATH * 2);
    std::lock_guard<std::mutex> l(lock_);
    entries_.push_back(std::move(entry));
    // The own layered entry; a chain entry with the same id counts only without one.
    CProviderEntry& added = entries_.back();
    // The first entry with the own id is kept unless a later one is layered while the kept one is
    // not; a chain entry followed by the layered entry leaves self_ on the layered one.
    if (added.info.ProviderId == self &&
        (self_ == nullptr || (self_->info.ProtocolChain.ChainLen != LAYERED_PROTOCOL &&
                              added.info.ProtocolChain.ChainLen == LAYERED_PROTOCOL))) {
      self_ = &added;
    }
  }
  return self_ != nullptr ? 0 : 10091;
}

CProviderEntry* CProviderCatalog::Find(DWORD catalogEntryId) {
  for (auto& e : entries_) {
    if (e.info.dwCatalogEntryId == catalogEntryId) return &e;
  }
  return nullptr;
}

int CProviderCatalog::FindEntry(DWORD catalogEntryId, const CProviderEntry** out) {
  std::lock_guard<std::mutex> l(lock_);
  CProviderEntry* e = Find(catalogEntryId);
  if (e == nullptr) return 10091;
  *out = e;
  return 0;
}

int CProviderCatalog::FindNextProvider(const WSAPROTOCOL_INFOW& info, const WSPUPCALLTABLE& upcalls,
                                       std::shared_ptr<CNextProvider>& next, const CProviderEntry** baseEntry) {
  std::lock_guard<std::mutex> l(lock_);
  if (self_ == nullptr) return 10091;
  CProviderEntry* entry = Find(info.dwCatalogEntryId);
  if (entry == nullptr) return 10091;
  if (!entry->next) {
    const WSAPROTOCOLCHAIN& chain = info.ProtocolChain;
    int length = chain.ChainLen;
    // The chain must contain self_ and at least one entry after it: for chain [self, X, base], at
    // is 0 and the link is X, a layered provider.
    if (length < 2 || length > MAX_PROTOCOL_CHAIN) return 10091;
    int at = -1;
    for (int i = 0; i < length; ++i) {
      if (chain.ChainEntries[i] == self_->info.dwCatalogEntryId) {
        at = i;
        break;
      }
    }
    if (at < 0 || at + 1 >= length) return 10091;
    CProviderEntry* link = Find(chain.ChainEntries[at + 1]);
    if (link == nullptr) return 10091;
    // Only when the link is the chain's last entry is it the base provider.
    bool isBase = at + 1 == length - 1;
    // The base provider starts with its own entry; a layered one with the caller's.
    WSAPROTOCOL_INFOW startInfo = isBase ? link->info : info;
    std::shared_ptr<CNextProvider> loaded;
    try {
      loaded = std::make_shared<CNextProvider>();
    } catch (const std::bad_alloc&) {
      return 8;
    }
    if (int rc = loaded->Load(link->path, &startInfo, upcalls)) return rc;
    entry->next = std::move(loaded);
    entry->nextEntry = link;
  }
  next = entry->next;
  if (baseEntry != nullptr) {
    *baseEntry = entry->nextEntry->info.ProtocolChain.ChainLen == BASE_PROTOCOL ? entry->nextEntry : nullptr;
  }
  return 0;
}

}  // namespace kvlsp
