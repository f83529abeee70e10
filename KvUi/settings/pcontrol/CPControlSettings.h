#pragma once
// The user interface's parental-control store object: the one writer of the store
// (common/PControlStore), with the data the dialogs edit, the full load with the
// accounts of this machine, the conversion of the older layout, and the save mutex
// (private to the writer's account), which it makes at construction and keeps for its
// life.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KvUi/settings/pcontrol/CKvProtector.h"
#include "common/PControlData.h"
#include "common/PControlStore.h"
#include "platform/NamedMutex.h"

namespace kv {

// Load states.
inline constexpr int32_t kPcsLightLoad = 2;
inline constexpr int32_t kPcsFullLoadWithProfiles = 4;
inline constexpr int32_t kPcsFullLoadWithoutProfiles = 8;

class CPControlSettings {
 public:
  // The longest product key name kept.
  static constexpr size_t kMaxProductKeyNameChars = 23;

  // The process's object: built on first use (the older layout is looked for, and the
  // current user's part loaded when there is none); ReleaseInstance destroys it.
  static CPControlSettings& GetInstance();
  static void ReleaseInstance();
  // The product key name of the store ("SOFTWARE\<name>\PCS2"); the product id by
  // default. Longer names are cut to kMaxProductKeyNameChars.
  static void SetProductKeyName(std::string_view name);
  static const std::string& GetProductKeyName();

  // A store object of its own (tests); `accountName` is the logged-on user's record name.
  explicit CPControlSettings(std::string productKeyName, std::string accountName = CurrentAccountName());
  ~CPControlSettings();
  CPControlSettings(const CPControlSettings&) = delete;
  CPControlSettings& operator=(const CPControlSettings&) = delete;

  PControlData& data() { return data_; }
  const PControlData& data() const { return data_; }
  PcsScheme scheme() const { return scheme_; }
  const char* GetKeyName() const { return PControlStore::KeyName(scheme_); }
  bool HasSaveMutex() const { return mutex_.has_value(); }

  // The full load for the dialogs: the store's globals and records, a record for every
  // account of this machine that has none (unless skipProfiles), sorted by name (equal
  // names keep their order), then the current user's record.
  void Load(bool skipProfiles);
  // The light load: globals, AllUsers and this user's record.
  void LoadCurrentUser();
  // Writes what is dirty, holding the save mutex. False when it could not.
  bool Save();
  bool IsIntact() const;
  // 0 when off; 1 in the one-policy mode; else this user's Enforce (0 without a record).
  int IsEnabledForCurrentUser() const;
  void SelectCurrentUser();

  PControlUser* FindUser(std::string_view name) { return FindUser(data_, name); }
  static PControlUser* FindUser(PControlData& data, std::string_view name);
  // The user's site with that host in that list, or none.
  static const PControlSite* FindSite(std::string_view host, int list, const PControlUser& user);
  static int CountSites(int list, const PControlUser& user);
  // "AllUsers" (any case) empties the shared record's sites; any other name removes
  // that user's record.
  void RemoveUser(std::string_view name);
  // Marks the globals and every record dirty; with onlyExisting a user record whose key
  // does not exist in the store is left clean.
  void SetAllDirty(bool onlyExisting);
  // Numbers the records (AllUsers 1000, users from 1001) and their sites (from 2000).
  void AssignItemIds() { AssignItemIds(data_, nextUserId_, nextSiteId_); }
  static void AssignItemIds(PControlData& data, int32_t& nextUserId, int32_t& nextSiteId);
  int32_t NextSiteId() const { return nextSiteId_; }
  int32_t NextUserId() const { return nextUserId_; }

  // True when an older "PCS" store exists; with `convert`, an intact one becomes the
  // current store with all its records, and the older one is deleted in any case.
  bool Migrate(bool convert);

  // The key protection of kvrutils on one key, and taken off a whole tree (the store's
  // root when `path` is empty) before the store is deleted.
  void ProtectKey(const std::string& path, bool protect);
  void UnprotectTree(const std::string& path = {});

  // The parent's password as its 32-digit upper-case MD5 digest.
  static std::string MakePasswordDigest(std::string_view password);

 private:
  PControlStore Store() const { return PControlStore(productKeyName_, scheme_); }
  std::string UsersPath() const { return Store().RootPath() + "\\Users"; }

  CKvProtector protector_;
  PControlData data_;
  std::optional<NamedMutex> mutex_;
  PcsScheme scheme_ = PcsScheme::kCurrent;
  std::string productKeyName_;
  std::string accountName_;
  int32_t nextSiteId_ = 0;
  int32_t nextUserId_ = 0;
};

// The accounts of this machine that can log on: uids from UID_MIN to UID_MAX of
// /etc/login.defs (1000 and 60000 when it says nothing), shells other than nologin and
// false, by their login names, in the account database's order.
std::vector<std::string> EnumProfileUsers(const std::string& loginDefs = "/etc/login.defs");

// This user can write the machine-wide settings (the machine hive), where the store
// lives: root, or the owner of a development tree.
bool CanOpenMachineKeys();

}  // namespace kv
