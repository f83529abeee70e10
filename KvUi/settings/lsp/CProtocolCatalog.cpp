/*
 * Caches the catalog's protocol and namespace lists, fills them again only on request, and Free
 * drops both.
 */
#include "KvUi/settings/lsp/CProtocolCatalog.h"

#include <new>

namespace kv {

int CProtocolCatalog::EnumProtocols(bool refresh) {
  if (filled_ && !refresh) return 0;
  protocols_.clear();
  filled_ = false;
  // A writer may grow the catalog between the two calls: size it again then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD size = 0;
    int err = 0;
    if (WSCEnumProtocols(nullptr, nullptr, &size, &err) != SOCKET_ERROR) return 0;  // an empty catalog
    if (err != 10055) return err;
    // A reported size under one record leaves an empty list that still counts as filled.
    if (size < sizeof(WSAPROTOCOL_INFOW)) break;  // no entries
    try {
      protocols_.resize(size / sizeof(WSAPROTOCOL_INFOW));
    } catch (const std::bad_alloc&) {
      return kCatalogOutOfMemory;
    }
    int n = WSCEnumProtocols(nullptr, protocols_.data(), &size, &err);
    if (n == SOCKET_ERROR) {
      protocols_.clear();
      // At most three attempts are made; a failure on the last attempt returns its error with the
      // list left empty.
      if (err == 10055 && attempt < 2) continue;
      return err;
    }
    protocols_.resize(static_cast<size_t>(n));
    break;
  }
  filled_ = true;
  return 0;
}

int CProtocolCatalog::EnumNameSpaces(bool refresh) {
  // An empty namespace list is always listed again, since its count is the only sign that it was
  // filled.
  if (nameSpaces_.Count() != 0 && !refresh) return 0;
  return nameSpaces_.Enumerate();
}

void CProtocolCatalog::Free() {
  protocols_.clear();
  protocols_.shrink_to_fit();
  filled_ = false;
  nameSpaces_.Free();
}

}  // namespace kv
