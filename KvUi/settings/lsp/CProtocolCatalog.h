#pragma once
// A snapshot of the Winsock catalog: the protocol entries in catalog order and the
// namespace providers. Used by the provider installation and by the scanner.
#include <cstddef>
#include <span>
#include <vector>

#include "KvUi/settings/lsp/CNameSpaceList.h"
#include "Kvlsp/preload/WinsockCatalog.h"

namespace kv {

// What a listing returns when its buffer cannot be allocated.
inline constexpr int kCatalogOutOfMemory = 8;

class CProtocolCatalog {
 public:
  // Lists the protocol entries. A filled snapshot is kept unless `refresh` is set.
  // 0, kCatalogOutOfMemory, or the catalog's own error (any failure of the sizing call
  // other than 10055 is returned as it is).
  int EnumProtocols(bool refresh = false);
  // Lists the namespace providers into NameSpaces(), with the same results.
  int EnumNameSpaces(bool refresh = false);
  // Drops both snapshots.
  void Free();

  size_t Count() const { return protocols_.size(); }
  std::span<const WSAPROTOCOL_INFOW> Protocols() const { return protocols_; }
  const WSAPROTOCOL_INFOW& operator[](size_t i) const { return protocols_[i]; }
  const CNameSpaceList& NameSpaces() const { return nameSpaces_; }

 private:
  std::vector<WSAPROTOCOL_INFOW> protocols_;
  bool filled_ = false;
  CNameSpaceList nameSpaces_;
};

}  // namespace kv
