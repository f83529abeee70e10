/*
 * Reads, checks and writes the parental-control store through key objects of the scheme's class.
 * Readers call LoadCurrentUser, which runs ReadGlobals and LoadUser inside one read transaction.
 * IsIntact compares the stored Theta with ComputeTheta, the MD5 of SerializeKey's depth-first
 * text, which is kept within kMaxPcsTextBytes and kMaxPcsKeys. Save checks names, takes the save
 * mutex, opens a write transaction, seals the password, then writes the globals, the dirty records
 * through SaveUser and finally Theta before committing. On any failure it puts back both data and
 * the sealed-password file.
 */
#include "common/PControlStore.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <vector>

#include "common/CCryptUiRegistry.h"
#include "common/Md5Hex.h"
#include "common/SealedPassword.h"
#include "platform/Clock.h"
#include "platform/NamedMutex.h"
#include "platform/RegistryKey.h"

namespace kv {
namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  // Each char is cast to unsigned char before tolower, because a negative char value would be
  // outside tolower's domain.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads one integer value; a missing or unreadable one leaves the field as it was.
void ReadInt(CUiRegistry& key, const char* name, int32_t& field) {
  try {
    field = static_cast<int32_t>(key.GetDword(name));
  } catch (const CUiRegException&) {
  }
}

// A backslash would split the name into nested subkeys and a NUL would cut it short, so names
// holding either, empty names, and names longer than kMaxKeyNameBytes are refused.
bool IsStorableKeyName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxKeyNameBytes && name.find('\\') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::string CurrentAccountName() {
  const uid_t uid = ::geteuid();
  // sysconf gives -1 when no size is suggested; 16384 bytes is then used. A uid with no passwd
  // entry leaves found null and falls through to the decimal uid, so user 1234 without a name
  // gives "1234".
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
      found->pw_name[0] != '\0')
    return found->pw_name;
  return std::to_string(uid);
}

PControlStore::PControlStore(std::string productKeyName, PcsScheme scheme)
    : productKeyName_(std::move(productKeyName)), scheme_(scheme) {}

// With productKeyName "P", RootPath gives "SOFTWARE\P\PCS2" for the current scheme and
// "SOFTWARE\P\PCS" for the old one.
const char* PControlStore::KeyName(PcsScheme scheme) { return scheme == PcsScheme::kCurrent ? "PCS2" : "PCS"; }

std::string PControlStore::RootPath() const {
  return "SOFTWARE\\" + productKeyName_ + "\\" + KeyName(scheme_);
}

std::unique_ptr<CUiRegistry> PControlStore::NewKey() const {
  if (scheme_ == PcsScheme::kCurrent) return std::make_unique<CCryptUiRegistry>(0);
  return std::make_unique<CCryptUiRegistryOld>(0);
}

bool PControlStore::Exists() const { return NewKey()->Open(RootPath(), false); }

bool PControlStore::OldStorePresent(const std::string& productKeyName) {
  CUiRegistry key(0);
  // The old root is opened with the plain key class; only the type of its first enumerated value
  // is checked, and a root with no values does not count as a store.
  if (!key.Open(PControlStore(productKeyName, PcsScheme::kOld).RootPath(), false)) return false;
  std::list<std::string> names;
  if (key.EnumValues(names) == 0) return false;
  uint32_t type = 0;
  uint32_t size = 0;
  return key.QueryValueInfo(names.front(), type, size) && type == REG_SZ;
}

PcsScheme PControlStore::DetectScheme(const std::string& productKeyName) {
  if (PControlStore(productKeyName, PcsScheme::kCurrent).Exists()) return PcsScheme::kCurrent;
  // A current store wins whenever it exists; with neither store present the current scheme is
  // returned, so a new store is written in the current layout.
  return OldStorePresent(productKeyName) ? PcsScheme::kOld : PcsScheme::kCurrent;
}

// --- reading ---

bool PControlStore::SerializeInto(const std::string& path, std::string& text, size_t& keys) const {
  // Every visited key is counted, including one that fails to open, so a tree that is too wide or
  // too deep is refused before its text is complete.
  if (++keys > kMaxPcsKeys) return false;
  auto key = NewKey();
  if (!key->OpenWithAccess(path, false, 0x20019)) return true;
  std::list<std::string> values;
  key->EnumValues(values);
  for (const auto& name : values) {
    // Theta is left out because it is the digest of this same text; the name is compared without
    // case.
    if (EqualNoCase(name, "Theta")) continue;
    try {
      // Values are concatenated with no separators, and unreadable ones add nothing. Example: a
      // root with values "x" and "y" and subkey Users holding value "z" gives "xyUsersz".
      text += key->GetString(name);
    } catch (const CUiRegException&) {
    }
    if (text.size() > kMaxPcsTextBytes) return false;
  }
  std::list<std::string> subkeys;
  key->EnumSubKeys(subkeys);
  // The key is closed before the recursion, so a parent is no longer open while its subkeys are
  // read.
  key->Close();
  for (const auto& name : subkeys) {
    text += name;
    if (!SerializeInto(path + "\\" + name, text, keys)) return false;
  }
  return text.size() <= kMaxPcsTextBytes;
}

bool PControlStore::SerializeKey(const std::string& path, std::string& text) const {
  size_t keys = 0;
  return SerializeInto(path, text, keys);
}

std::optional<std::string> PControlStore::ComputeTheta() const {
  std::string text;
  if (!SerializeKey(RootPath(), text)) return std::nullopt;
  return Md5Hex(text);
}

std::optional<std::string> PControlStore::ReadTheta() const {
  auto key = NewKey();
  if (!key->OpenWithAccess(RootPath(), false, 0x20019)) return std::nullopt;
  try {
    return key->GetString("Theta");
  } catch (const CUiRegException&) {
    return std::nullopt;
  }
}

bool PControlStore::IsIntact() const {
  // Theta and the text it covers from one state of the store: a save is seen whole or
  // not at all, whoever else holds what.
  auto view = RegistryTransaction::Begin(RegistryHive::LocalMachine, RegistryTransaction::Mode::kRead);
  auto stored = ReadTheta();
  if (!stored) return false;
  auto computed = ComputeTheta();
  // The stored and computed digests must match exactly, letter case included.
  return computed && *computed == *stored;
}

bool PControlStore::ReadGlobals(PControlData& data) const {
  auto key = NewKey();
  if (!key->OpenWithAccess(RootPath(), false, 0x20019)) return false;
  try {
    data.Type = static_cast<int32_t>(key->GetDword("Type"));
    data.Enabled = static_cast<int32_t>(key->GetDword("Enabled"));
    data.SFEnabled = static_cast<int32_t>(key->GetDword("SFEnabled"));
    // The values are read in order and the first one that throws stops the reading; the fields
    // after it keep the values data already had.
    data.Password = key->GetString("Password");
    // The new form lies where only the store's writer reads it; others keep the mark.
    if (data.Password == kSealedPasswordMark) {
      // If the sealed file cannot be read, Password keeps the mark instead of a digest.
      if (auto sealed = ReadSealedPassword(productKeyName_)) data.Password = *sealed;
    }
    data.LastSaved = static_cast<int32_t>(key->GetDword("LastSaved"));
    data.Code = static_cast<int32_t>(key->GetDword("Code"));
  } catch (const CUiRegException&) {
  }
  return true;
}

bool PControlStore::LoadUser(PControlUser& user, const std::string& usersPath, const std::string& name) const {
  const std::string userPath = usersPath + "\\" + name;
  auto key = NewKey();
  if (!key->OpenWithAccess(userPath, false, 0x20019)) return false;
  // Sites are appended, not replaced, so a caller that reloads a record clears it first, as
  // LoadCurrentUser does for AllUsers.
  user.Name = name;
  ReadInt(*key, "AllowPics", user.AllowPics);
  ReadInt(*key, "DenyBrowsing", user.DenyBrowsing);
  ReadInt(*key, "Enforce", user.Enforce);
  ReadInt(*key, "PolicyType", user.PolicyType);
  // List 0 is read before list 1. A site's PolicyType comes from its own value, not from the list
  // it sits under, and stays 0 when the site key does not open.
  for (int list = 0; list <= 1; ++list) {
    const std::string listPath = userPath + "\\Sites\\" + std::to_string(list);
    auto listKey = NewKey();
    if (!listKey->OpenWithAccess(listPath, false, 0x20019)) continue;
    std::list<std::string> hosts;
    listKey->EnumSubKeys(hosts);
    listKey->Close();
    size_t taken = 0;
    for (const auto& host : hosts) {
      // Hosts after the first kMaxPcsSitesPerList of a list are dropped, not refused.
      if (++taken > kMaxPcsSitesPerList) break;
      PControlSite site;
      site.Host = host;
      auto siteKey = NewKey();
      if (siteKey->OpenWithAccess(listPath + "\\" + host, false, 0x20019)) {
        ReadInt(*siteKey, "Domain", site.Domain);
        ReadInt(*siteKey, "PolicyType", site.PolicyType);
      }
      user.Sites.push_back(std::move(site));
    }
  }
  return true;
}

void PControlStore::LoadCurrentUser(PControlData& data, const std::string& accountName) const {
  // One read transaction covers the globals and both records, so they come from the same save.
  auto view = RegistryTransaction::Begin(RegistryHive::LocalMachine, RegistryTransaction::Mode::kRead);
  (void)ReadGlobals(data);
  const std::string usersPath = RootPath() + "\\Users";
  data.AllUsers.Sites.clear();
  (void)LoadUser(data.AllUsers, usersPath, kAllUsersRecordName);
  // LoadUser sets Name only when the key opens, so the name is set again here for a missing
  // AllUsers record.
  data.AllUsers.Name = kAllUsersRecordName;
  if (data.Type != 0) {
    // Earlier copies of this account's record are removed first, so repeated loads do not pile up
    // duplicates and Current points at the one appended.
    data.Users.erase(std::remove_if(data.Users.begin(), data.Users.end(),
                                    [&](const PControlUser& u) { return u.Name == accountName; }),
                     data.Users.end());
    PControlUser user;
    data.Current = PControlData::kNoCurrent;
    // An account name that cannot be a key name is never looked up and leaves Current at
    // kNoCurrent.
    if (IsStorableKeyName(accountName) && LoadUser(user, usersPath, accountName)) {
      data.Users.push_back(std::move(user));
      data.Current = static_cast<int32_t>(data.Users.size() - 1);
    }
  } else {
    data.Current = PControlData::kCurrentAllUsers;
    // In shared mode everybody is controlled by AllUsers, whatever its stored Enforce says.
    data.AllUsers.Enforce = 1;
  }
  // Sets the bit with value 2 and leaves the other bits of LoadState as they were.
  data.LoadState |= 2;
}

// --- writing ---

bool PControlStore::SaveUser(PControlUser& user, const std::string& usersPath, const std::string& name) const {
  const std::string userPath = usersPath + "\\" + name;
  auto key = NewKey();
  if (!key->Open(userPath, true)) return false;
  key->SetDword("DenyBrowsing", static_cast<uint32_t>(user.DenyBrowsing));
  key->SetDword("AllowPics", static_cast<uint32_t>(user.AllowPics));
  key->SetDword("Enforce", static_cast<uint32_t>(user.Enforce));
  key->SetDword("PolicyType", static_cast<uint32_t>(user.PolicyType));
  key->Close();
  // The lists are rebuilt from scratch, so a site moved to the other list moves its key.
  (void)key->DeleteKeyRecursive(userPath + "\\Sites");
  // Any open that fails returns false with Dirty still set; Save then treats the whole save as
  // failed.
  if (!key->Open(userPath + "\\Sites", true)) return false;
  key->Close();
  for (const auto& site : user.Sites) {
    // A site goes under list "1" only when its PolicyType is 1; any other value puts it under "0".
    const std::string sitePath = userPath + "\\Sites\\" + (site.PolicyType == 1 ? "1" : "0") + "\\" + site.Host;
    if (!key->Open(sitePath, true)) return false;
    key->SetDword("Domain", static_cast<uint32_t>(site.Domain));
    key->SetDword("PolicyType", static_cast<uint32_t>(site.PolicyType));
    key->Close();
  }
  user.Dirty = 0;
  return true;
}

bool PControlStore::Save(PControlData& data, std::chrono::milliseconds lockTimeout, NamedMutex* heldMutex) const {
  // Hosts of AllUsers are always checked, but a per-user record is checked only when it is dirty,
  // since only dirty records are written.
  auto refuses = [](const PControlUser& u) {
    return std::any_of(u.Sites.begin(), u.Sites.end(), [](const PControlSite& s) { return !IsStorableKeyName(s.Host); });
  };
  if (refuses(data.AllUsers) || std::any_of(data.Users.begin(), data.Users.end(), [&](const PControlUser& u) {
        return (u.Dirty && !IsStorableKeyName(u.Name)) || (u.Dirty && refuses(u));
      }))
    return false;

  std::optional<NamedMutex> own;
  if (!heldMutex) {
    // When the caller passes no handle, one is made for this save only and is closed at return by
    // the optional.
    if (auto made = NamedMutex::Create(kPcsSaveMutexName, false); made.ok()) heldMutex = &own.emplace(std::move(*made));
  }
  if (heldMutex) {
    ObjectWaitResult r = heldMutex->Wait(lockTimeout);
    // An abandoned mutex still belongs to this thread once the wait returns, so it is used like a
    // normal acquire.
    if (r != ObjectWaitResult::kSignaled && r != ObjectWaitResult::kAbandoned) return false;
  }
  // Releases the mutex on every return after the wait has succeeded; it is declared after the wait
  // so that a failed wait releases nothing.
  struct ReleaseAtEnd {
    NamedMutex* mutex;
    ~ReleaseAtEnd() {
      if (mutex) (void)mutex->Release();
    }
  } release{heldMutex};

  // The whole save is one transaction: readers see the old store or the new one, and a
  // save that fails leaves the store as it was.
  auto save = RegistryTransaction::Begin(RegistryHive::LocalMachine, RegistryTransaction::Mode::kWrite);
  if (!save) return false;
  // The password's digest goes to its own file first; the store holds only its mark.
  // No password drops the file. A failed save puts the file back as it was.
  const std::optional<std::string> oldSealed = ReadSealedPassword(productKeyName_);
  std::string storedPassword = data.Password;
  if (IsSealablePassword(data.Password)) {
    // A truthy result from WriteSealedPassword is taken as failure, and at that point nothing has
    // been written to the store.
    if (WriteSealedPassword(productKeyName_, data.Password)) return false;
    storedPassword = kSealedPasswordMark;
  } else if (data.Password != kSealedPasswordMark) {
    (void)WriteSealedPassword(productKeyName_, "");
  }
  // The snapshot is taken before LastSaved, Code and the Dirty flags change, so the rollback below
  // undoes all of them.
  const PControlData before = data;
  bool ok = false;
  try {
    auto key = NewKey();
    if (key->Open(RootPath(), true)) {
      key->SetDword("Type", static_cast<uint32_t>(data.Type));
      key->SetDword("Enabled", static_cast<uint32_t>(data.Enabled));
      key->SetDword("SFEnabled", static_cast<uint32_t>(data.SFEnabled));
      key->SetString("Password", storedPassword);
      data.LastSaved = static_cast<int32_t>(std::time(nullptr));
      key->SetDword("LastSaved", static_cast<uint32_t>(data.LastSaved));
      // Code is guaranteed to differ from the last one. Example: old Code 4321 and a clock giving
      // 4321 give 4322, and 9999 wraps to 0.
      int32_t code = static_cast<int32_t>(TimeGetTime() % 10000);
      if (code == data.Code) code = (code + 1) % 10000;
      data.Code = code;
      key->SetDword("Code", static_cast<uint32_t>(data.Code));
      data.Dirty = 0;
      key->Close();

      const std::string usersPath = RootPath() + "\\Users";
      // The Users key is created even when no record is dirty; the first SaveUser that fails stops
      // the others.
      bool usersOk = key->Open(usersPath, true);
      key->Close();
      if (usersOk && data.AllUsers.Dirty) usersOk = SaveUser(data.AllUsers, usersPath, kAllUsersRecordName);
      for (auto& user : data.Users)
        if (usersOk && user.Dirty) usersOk = SaveUser(user, usersPath, user.Name);

      // Theta is computed after every other write of this save and written last, so it covers the
      // new content.
      auto theta = ComputeTheta();
      if (usersOk && theta && key->Open(RootPath(), true)) {
        key->SetString("Theta", *theta);
        ok = true;
      }
    }
  } catch (const CUiRegException&) {
    ok = false;
  }
  // A truthy result from Commit is taken as failure.
  if (ok) ok = !save->Commit();
  if (!ok) {
    // Nothing of it stays: the store, the password file and the record's flags.
    data = before;
    // The file is rewritten only if it changed; a missing old file is restored as the empty
    // password, which drops the file.
    if (oldSealed != ReadSealedPassword(productKeyName_)) {
      (void)WriteSealedPassword(productKeyName_, oldSealed.value_or(""));
    }
  }
  return ok;
}

}  // namespace kv
