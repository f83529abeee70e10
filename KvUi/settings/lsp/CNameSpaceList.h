#pragma once
// The namespace providers of the Winsock catalog, as WSAEnumNameSpaceProvidersA gives
// them (records with their identifier texts in one buffer).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Kvlsp/preload/WinsockCatalog.h"

namespace kv {

class CNameSpaceList {
 public:
  // Lists the providers anew: 0, kCatalogOutOfMemory or the catalog's error.
  int Enumerate();
  void Free();

  size_t Count() const { return count_; }
  const WSANAMESPACE_INFOA& operator[](size_t i) const { return Records()[i]; }
  // The identifier text of a record ("" when it has none).
  std::string Identifier(size_t i) const;

 private:
  const WSANAMESPACE_INFOA* Records() const { return reinterpret_cast<const WSANAMESPACE_INFOA*>(buffer_.data()); }

  std::vector<uint64_t> buffer_;  // 8-byte aligned for the records' pointers
  size_t count_ = 0;
};

// The library of the namespace provider with this id, read from the catalog's registry
// entries ("NameSpace_Catalog5\Catalog_Entries\*": "ProviderID", "LibraryPath"); ""
// when there is none or the stored path is not a terminated string of at most 2048 bytes.
std::string GetNameSpaceProviderPath(const GUID& providerId);
// Removes a namespace provider: WSCUnInstallNameSpace's result.
int UninstallNameSpace(const GUID& providerId);

}  // namespace kv
