#pragma once
// The parental-control settings as the store holds them: global switches, the record
// that applies to all users ("AllUsers") and one record per user account, each with
// its site lists.
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

// One entry of a site list.
struct PControlSite {
  std::string Host;        // lower case, no leading "www."
  int32_t Domain = 0;      // 1: the host and every host below it; 0: exactly this host
  int32_t PolicyType = 0;  // the list holding it: 0 allowed sites, 1 blocked sites
  int32_t Id = 0;          // item number for the dialogs
};

// One user's policy.
struct PControlUser {
  std::string Name;          // account name; "AllUsers" for the shared record
  int32_t Enforce = 0;       // this user is controlled (per-user mode)
  std::vector<PControlSite> Sites;
  int32_t AllowPics = 1;     // pictures of other domains may load
  int32_t DenyBrowsing = 0;  // no browsing at all
  int32_t PolicyType = 0;    // 0: only the allowed sites; 1: all but the blocked sites
  int32_t Dirty = 0;         // changed since saved; only dirty records are written
  int32_t Id = 0;
};

inline constexpr const char* kAllUsersRecordName = "AllUsers";

inline PControlUser NewPControlUser(std::string name) {
  PControlUser user;
  user.Name = std::move(name);
  return user;
}

struct PControlData {
  static constexpr int32_t kCurrentAllUsers = -1;
  static constexpr int32_t kNoCurrent = -2;

  int32_t Type = 0;       // 0: AllUsers for everybody; else a record per user
  int32_t Enabled = 0;    // parental control on (exactly when 1)
  int32_t SFEnabled = 0;  // site filter on
  std::string Password;   // MD5 hex digest of the parent's password, empty when none
  std::vector<PControlUser> Users;
  PControlUser AllUsers = NewPControlUser(kAllUsersRecordName);
  // The record for the logged-on user: kCurrentAllUsers, kNoCurrent, or an index of Users.
  int32_t Current = kCurrentAllUsers;
  int32_t Dirty = 0;
  int32_t LoadState = 0;
  int32_t LastSaved = 0;  // seconds since 1970 of the last save
  int32_t Code = 0;       // 0..9999, new at every save

  PControlUser* CurrentRecord() {
    if (Current == kCurrentAllUsers) return &AllUsers;
    if (Current >= 0 && static_cast<size_t>(Current) < Users.size()) return &Users[static_cast<size_t>(Current)];
    return nullptr;
  }
  const PControlUser* CurrentRecord() const { return const_cast<PControlData*>(this)->CurrentRecord(); }
};

}  // namespace kv
