/*
 * Converts an old-scheme parental-control store into the current scheme and deletes it, then loads
 * the current store in full and re-saves it. Saves happen only after LoadAll read the globals
 * completely, so an unreadable store is never overwritten with defaults. ParentalControlApplies
 * reads only the current account's view, from whichever scheme is detected.
 */
#include "KvUi/settings/ParentalStoreSteps.h"

#include <list>

#include "common/CUiRegistry.h"
#include "common/PControlStore.h"

namespace kv {
namespace {

// A password value no store can hold: still there after reading means it was not read.
constexpr const char* kUnread = "\x01unread";

// The globals and every user record; false when the globals could not all be read.
bool LoadAll(const PControlStore& store, PControlData& data) {
  // The sentinel catches a ReadGlobals that reports success without filling in the password.
  data.Password = kUnread;
  if (!store.ReadGlobals(data) || data.Password == kUnread) return false;
  const std::string usersPath = store.RootPath() + "\\Users";
  auto key = store.NewKey();
  std::list<std::string> names;
  try {
    // A Users key that cannot be opened or enumerated leaves names empty, so the globals still
    // count as loaded, with no user records.
    if (key->Open(usersPath, false)) key->EnumSubKeys(names);
  } catch (const CUiRegException&) {
  }
  key->Close();
  for (const auto& name : names) {
    PControlUser user = NewPControlUser(name);
    // A user record that fails to load is skipped rather than failing the whole load.
    if (!store.LoadUser(user, usersPath, name)) continue;
    if (name == kAllUsersRecordName) {
      data.AllUsers = std::move(user);
    } else {
      data.Users.push_back(std::move(user));
    }
  }
  return true;
}

void ConvertOldStore(const std::string& productId) {
  PControlStore old(productId, PcsScheme::kOld);
  PControlData data;
  if (old.IsIntact() && LoadAll(old, data)) {
    // Every record is marked dirty so that Save writes all of it. An existing current store is not
    // overwritten.
    data.Dirty = 1;
    data.AllUsers.Dirty = 1;
    for (auto& user : data.Users) user.Dirty = 1;
    PControlStore current(productId, PcsScheme::kCurrent);
    if (!current.Exists()) (void)current.Save(data);
  }
  // The old key is deleted even when the old store was not intact or could not be read.
  CUiRegistry key(0);
  key.DeleteKeyRecursive(old.RootPath());
}

}  // namespace

bool InitialiseParentalStore(const std::string& productId) {
  if (PControlStore::OldStorePresent(productId)) ConvertOldStore(productId);
  PControlStore store(productId, PcsScheme::kCurrent);
  PControlData data;
  // Only a missing store is made from a default PControlData.
  if (!store.Exists()) return store.Save(data);
  if (!store.IsIntact()) return true;
  if (!LoadAll(store, data)) return true;
  return store.Save(data);
}

bool SaveParentalStoreIfIntact(const std::string& productId) {
  PControlStore store(productId, PcsScheme::kCurrent);
  PControlData data;
  if (!store.Exists() || !store.IsIntact() || !LoadAll(store, data)) return false;
  return store.Save(data);
}

bool ParentalControlApplies(const std::string& productId, std::string& digest) {
  PControlStore store(productId, PControlStore::DetectScheme(productId));
  if (!store.Exists()) return false;
  PControlData data;
  store.LoadCurrentUser(data, CurrentAccountName());
  digest = data.Password;
  // digest is filled before this check, so it holds the stored password even when false is
  // returned. Type 0 applies to everyone; otherwise the current account's record must exist and
  // enforce.
  if (data.Enabled != 1) return false;
  if (data.Type == 0) return true;
  const PControlUser* current = data.CurrentRecord();
  return current != nullptr && current->Enforce != 0;
}

}  // namespace kv
