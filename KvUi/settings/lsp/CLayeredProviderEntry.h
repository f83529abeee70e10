#pragma once
// One protocol entry of the Winsock catalog, as the scanner removes foreign layered
// providers.
#include <string>

#include "Kvlsp/preload/WinsockCatalog.h"

namespace kv {

class CLayeredProviderEntry {
 public:
  explicit CLayeredProviderEntry(const WSAPROTOCOL_INFOW& record) : record_(record) {}

  // Removes every chain whose links above its base hold this entry, then the entry
  // itself (by its provider id). 0, or the first failure's Winsock code.
  int Uninstall();
  // The entry's library (up to 260 characters); "" on failure.
  std::string GetProviderPath() const;

  const WSAPROTOCOL_INFOW& Record() const { return record_; }

 private:
  WSAPROTOCOL_INFOW record_;
};

}  // namespace kv
