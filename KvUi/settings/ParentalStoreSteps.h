#pragma once
// What installation and removal do with the parental-control store ("PCS2" below the
// product key of HKEY_LOCAL_MACHINE).
#include <string>

namespace kv {

// An older "PCS" store is converted (when intact) and removed; then an intact store is
// re-saved and a missing one made with the defaults. A store that is not intact is
// left as it is: its password and lists are never reset, and it is not re-stamped.
// True when the store is saved or was left alone on purpose.
bool InitialiseParentalStore(const std::string& productId);
// Re-saves the store when it exists and is intact.
bool SaveParentalStoreIfIntact(const std::string& productId);
// True when parental control applies to the account running this process (whether or
// not the store is intact); the stored password digest in `digest`.
bool ParentalControlApplies(const std::string& productId, std::string& digest);

}  // namespace kv
