/*
 * Keeps the parental-control settings in one PControlData and moves them to and from a
 * PControlStore chosen by productKeyName_ and scheme_. GetInstance builds the single instance
 * lazily: it loads the current user only when no older store is present, since Migrate(false) just
 * reports that store. Load reads the globals, every stored user and, when asked, one record per
 * login account, then sorts and picks the current user. Save protects the root key and writes
 * under the save mutex, waiting up to 30 seconds. data_.Current is an index into Users, so each
 * change to that list is followed by SelectCurrentUser.
 */
#include "KvUi/settings/pcontrol/CPControlSettings.h"

#include <pwd.h>
#include <strings.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/Brand.h"
#include "common/Md5Hex.h"
#include "platform/RegistryKey.h"

namespace kv {
namespace {

constexpr uint32_t kKeyRead = 0x20019;

// Defaults to the brand's product id; SetProductKeyName changes it only for instances built
// afterwards.
std::string& ProductKeyNameSetting() {
  static std::string name = GetBrand().GetProductId();
  return name;
}

std::unique_ptr<CPControlSettings>& Instance() {
  static std::unique_ptr<CPControlSettings> instance;
  return instance;
}

// Compares exactly 8 characters without regard to case; a name of any other length never matches.
bool IsAllUsersName(std::string_view name) {
  return name.size() == 8 && strncasecmp(name.data(), kAllUsersRecordName, 8) == 0;
}

}  // namespace

CPControlSettings& CPControlSettings::GetInstance() {
  auto& instance = Instance();
  if (!instance) {
    instance = std::make_unique<CPControlSettings>(ProductKeyNameSetting());
    if (!instance->Migrate(false)) instance->LoadCurrentUser();
  }
  return *instance;
}

void CPControlSettings::ReleaseInstance() { Instance().reset(); }

// Cut to kMaxProductKeyNameChars characters.
void CPControlSettings::SetProductKeyName(std::string_view name) {
  ProductKeyNameSetting() = std::string(name.substr(0, kMaxProductKeyNameChars));
}

const std::string& CPControlSettings::GetProductKeyName() { return ProductKeyNameSetting(); }

CPControlSettings::CPControlSettings(std::string productKeyName, std::string accountName)
    : productKeyName_(std::move(productKeyName)), accountName_(std::move(accountName)) {
  // Made now and kept for every save. It is this user's alone: readers need no lock,
  // since they see every save whole, and nobody else can hold it to stop a save.
  if (auto mutex = NamedMutex::Create(kPcsSaveMutexName, false); mutex.ok()) mutex_.emplace(std::move(*mutex));
}

CPControlSettings::~CPControlSettings() = default;

// Stored users replace any same-named entries already in Users. The all-users record is kept apart
// with its name set to kAllUsersRecordName, and login accounts without a stored record get a new
// one. The stable sort compares bytes, so "Bob" comes before "alice"; the current user is chosen
// after sorting because the indices changed.
void CPControlSettings::Load(bool skipProfiles) {
  std::vector<std::string> profiles;
  if (!skipProfiles) profiles = EnumProfileUsers();
  const PControlStore store = Store();
  (void)store.ReadGlobals(data_);

  const std::string usersPath = UsersPath();
  std::list<std::string> names;
  if (auto key = store.NewKey(); key->OpenWithAccess(usersPath, false, kKeyRead)) key->EnumSubKeys(names);
  for (const auto& name : names) {
    PControlUser user;
    if (!store.LoadUser(user, usersPath, name)) continue;
    if (IsAllUsersName(name)) {
      data_.AllUsers = std::move(user);
      data_.AllUsers.Name = kAllUsersRecordName;
    } else {
      std::erase_if(data_.Users, [&](const PControlUser& u) { return u.Name == name; });
      data_.Users.push_back(std::move(user));
    }
  }
  for (const auto& profile : profiles) {
    if (!FindUser(profile)) data_.Users.push_back(NewPControlUser(profile));
  }
  std::stable_sort(data_.Users.begin(), data_.Users.end(),
                   [](const PControlUser& a, const PControlUser& b) { return a.Name < b.Name; });
  SelectCurrentUser();
  data_.LoadState |= skipProfiles ? kPcsFullLoadWithoutProfiles : kPcsFullLoadWithProfiles;
}

// The store's integrity is checked, but its answer does not stop the load.
void CPControlSettings::LoadCurrentUser() {
  (void)IsIntact();
  Store().LoadCurrentUser(data_, accountName_);
}

// A mutex that could not be created is passed as null.
bool CPControlSettings::Save() {
  ProtectKey(Store().RootPath(), true);
  return Store().Save(data_, std::chrono::seconds(30), mutex_ ? &*mutex_ : nullptr);
}

bool CPControlSettings::IsIntact() const { return Store().IsIntact(); }

// Returns 0 while disabled and 1 in all-users mode (Type 0); otherwise it returns the current
// record's Enforce, or 0 when no record matches the account.
int CPControlSettings::IsEnabledForCurrentUser() const {
  if (data_.Enabled == 0) return 0;
  if (data_.Type == 0) return 1;
  const PControlUser* current = data_.CurrentRecord();
  return current ? current->Enforce : 0;
}

// All-users mode selects that record and forces its Enforce to 1; otherwise the last record named
// after the account wins, and no match gives kNoCurrent.
void CPControlSettings::SelectCurrentUser() {
  if (data_.Type == 0) {
    data_.Current = PControlData::kCurrentAllUsers;
    data_.AllUsers.Enforce = 1;
    return;
  }
  data_.Current = PControlData::kNoCurrent;
  for (size_t i = 0; i < data_.Users.size(); ++i) {
    if (data_.Users[i].Name == accountName_) data_.Current = static_cast<int32_t>(i);
  }
}

PControlUser* CPControlSettings::FindUser(PControlData& data, std::string_view name) {
  for (auto& user : data.Users) {
    if (user.Name == name) return &user;
  }
  return nullptr;
}

// Host and list must both match exactly; no case folding is done.
const PControlSite* CPControlSettings::FindSite(std::string_view host, int list, const PControlUser& user) {
  for (const auto& site : user.Sites) {
    if (site.Host == host && site.PolicyType == list) return &site;
  }
  return nullptr;
}

int CPControlSettings::CountSites(int list, const PControlUser& user) {
  return static_cast<int>(
      std::count_if(user.Sites.begin(), user.Sites.end(), [&](const PControlSite& s) { return s.PolicyType == list; }));
}

// The all-users record is never removed; only its sites are cleared.
void CPControlSettings::RemoveUser(std::string_view name) {
  if (IsAllUsersName(name)) {
    data_.AllUsers.Sites.clear();
    return;
  }
  std::erase_if(data_.Users, [&](const PControlUser& u) { return u.Name == name; });
  // The current record is an index into the list.
  SelectCurrentUser();
}

// The globals and the all-users record are always marked dirty; with onlyExisting, users whose key
// cannot be opened for reading are left clean.
void CPControlSettings::SetAllDirty(bool onlyExisting) {
  data_.Dirty = 1;
  data_.AllUsers.Dirty = 1;
  const PControlStore store = Store();
  for (auto& user : data_.Users) {
    user.Dirty = 1;
    if (onlyExisting && !store.NewKey()->OpenWithAccess(UsersPath() + "\\" + user.Name, false, kKeyRead)) user.Dirty = 0;
  }
}

// The all-users record gets 1000 and users get 1001 onward in list order, while sites are numbered
// from 2000 in one run. For example, two all-users sites get 2000 and 2001, and a first user with
// one site gets 1001 and 2002; the next ids are then 1002 and 2003.
void CPControlSettings::AssignItemIds(PControlData& data, int32_t& nextUserId, int32_t& nextSiteId) {
  int32_t siteId = 2000;
  data.AllUsers.Id = 1000;
  for (auto& site : data.AllUsers.Sites) site.Id = siteId++;
  int32_t userId = 1001;
  for (auto& user : data.Users) {
    user.Id = userId++;
    for (auto& site : user.Sites) site.Id = siteId++;
  }
  nextUserId = userId;
  nextSiteId = siteId;
}

// Returns whether the older store was present, whether or not it was converted; with `convert`
// false it only reports.
bool CPControlSettings::Migrate(bool convert) {
  const bool present = PControlStore::OldStorePresent(productKeyName_);
  if (!present || !convert) return present;
  // The old scheme is selected so that Store() and IsIntact address the older store's root.
  scheme_ = PcsScheme::kOld;
  const std::string oldRoot = Store().RootPath();
  // An intact old store is loaded without login accounts before its tree is deleted; a damaged one
  // is deleted without loading.
  if (IsIntact()) {
    Load(true);
    (void)RegistryKey::DeleteTree(RegistryHive::LocalMachine, oldRoot);
    scheme_ = PcsScheme::kCurrent;
    // Every record came from the older store: all of them are written to the new one.
    SetAllDirty(false);
    (void)Save();
  } else {
    (void)RegistryKey::DeleteTree(RegistryHive::LocalMachine, oldRoot);
  }
  // Both branches end on the current scheme.
  scheme_ = PcsScheme::kCurrent;
  return present;
}

// The protector's answer is ignored, so a missing library leaves keys as they are.
void CPControlSettings::ProtectKey(const std::string& path, bool protect) {
  (void)(protect ? protector_.Protect(path) : protector_.Unprotect(path));
}

// An empty path means the store's root. Subkeys are listed before the key's own protection is
// removed, then each one is handled in turn, depth first.
void CPControlSettings::UnprotectTree(const std::string& path) {
  const std::string at = path.empty() ? Store().RootPath() : path;
  std::list<std::string> subkeys;
  if (auto key = Store().NewKey(); key->OpenWithAccess(at, false, kKeyRead)) key->EnumSubKeys(subkeys);
  ProtectKey(at, false);
  for (const auto& name : subkeys) UnprotectTree(at + "\\" + name);
}

// The digest is the hex MD5 of the password as given.
std::string CPControlSettings::MakePasswordDigest(std::string_view password) { return Md5Hex(password); }

// ---------------------------------------------------------------------------------

std::vector<std::string> EnumProfileUsers(const std::string& loginDefs) {
  // Defaults 1000 and 60000 hold when login.defs is unreadable or has no such key. Comment lines
  // and lines without a number are skipped, and a later line overrides an earlier one.
  long uidMin = 1000, uidMax = 60000;
  std::ifstream defs(loginDefs);
  for (std::string line; std::getline(defs, line);) {
    std::istringstream words(line);
    std::string key;
    long value = 0;
    if (!(words >> key) || key.empty() || key[0] == '#') continue;
    if (!(words >> value)) continue;
    if (key == "UID_MIN") uidMin = value;
    if (key == "UID_MAX") uidMax = value;
  }
  std::vector<std::string> names;
  ::setpwent();
  while (passwd* entry = ::getpwent()) {
    // Accounts outside the UID range are skipped, as are those whose shell's last path component
    // is "nologin" or "false"; an empty shell passes.
    if (entry->pw_uid < static_cast<uid_t>(uidMin) || entry->pw_uid > static_cast<uid_t>(uidMax)) continue;
    const std::string shell = entry->pw_shell ? entry->pw_shell : "";
    // When the shell has no slash, npos + 1 wraps to 0 and the whole string is compared.
    const std::string program = shell.substr(shell.find_last_of('/') + 1);
    if (program == "nologin" || program == "false") continue;
    const std::string name = entry->pw_name ? entry->pw_name : "";
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  ::endpwent();
  return names;
}

// True when the machine hive can be written.
bool CanOpenMachineKeys() { return RegistryKey::CanWriteHive(RegistryHive::LocalMachine); }

}  // namespace kv
