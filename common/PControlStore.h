#pragma once
// The parental-control store in the registry: key "SOFTWARE\<product id>\PCS2" of
// HKEY_LOCAL_MACHINE (the older layout "PCS"), its loading, its integrity value
// "Theta", and its writing. The user interface is the store's only writer; the client
// library and the layered provider read it with the same code.
//
// Layout below the root (value names are plain here; the scheme's key class of
// common/CCryptUiRegistry.h stores them scrambled):
//   values Type, Enabled, SFEnabled, Password, LastSaved, Code, Theta
//   Users\<record>            values DenyBrowsing, AllowPics, Enforce, PolicyType;
//                             <record> is "AllUsers" or a user's account name
//   Users\<record>\Sites\<list>\<host>   values Domain, PolicyType; <list> is "0" or "1"
//
// Account names: the records per user are named by the login name of the account
// that runs the process (CurrentAccountName).
//
// Theta: 32 upper-case hex digits of the MD5 of the root key's text: every value's
// text except Theta's, in enumeration order, then every subkey's name followed by the
// subkey's own text, depth first.
//
// A save is one registry transaction: readers (the proxy, the provider inside other
// users' programs) see the store before it or after it, never a part, and take no
// lock that could make the writer wait; a save that fails leaves the store as it was.
// Saves of several writer processes are serialised by the named mutex
// kPcsSaveMutexName, which is the writer's own (nobody else can open or hold it).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/CUiRegistry.h"
#include "common/PControlData.h"
#include "platform/NamedMutex.h"
#include "platform/NamedObjectFile.h"

namespace kv {

inline constexpr const char* kPcsSaveMutexName = "Global\\KvUI_SavingParentalControlSettings";
// Bounds of what a reader takes from the store; beyond them the store is refused.
inline constexpr size_t kMaxPcsTextBytes = 16u << 20;
inline constexpr size_t kMaxPcsKeys = 100000;
inline constexpr size_t kMaxPcsSitesPerList = 20000;

enum class PcsScheme { kOld = 0, kCurrent = 1 };

// The login name of the account running this process (the account name of the store's
// user records); its uid in decimal when the account has no name.
std::string CurrentAccountName();

class PControlStore {
 public:
  PControlStore(std::string productKeyName, PcsScheme scheme);

  // "PCS2" or "PCS".
  static const char* KeyName(PcsScheme scheme);
  // The scheme a reader should use: the current one unless only an older store exists.
  static PcsScheme DetectScheme(const std::string& productKeyName);
  // True when the older layout holds a store (its first value is a string).
  static bool OldStorePresent(const std::string& productKeyName);

  PcsScheme scheme() const { return scheme_; }
  // "SOFTWARE\<product key name>\PCS2" (or "...\PCS").
  std::string RootPath() const;
  // A key object of the scheme's class (root HKEY_LOCAL_MACHINE), not open.
  std::unique_ptr<CUiRegistry> NewKey() const;
  bool Exists() const;

  // --- reading ---
  // The serialisation of the key at path (see above). False when the text or the keys
  // go beyond kMaxPcsTextBytes or kMaxPcsKeys; a key that does not open adds nothing.
  bool SerializeKey(const std::string& path, std::string& text) const;
  // The digest of the root's serialisation; nothing when the store exceeds the bounds.
  std::optional<std::string> ComputeTheta() const;
  // The stored Theta; nothing when the root does not open or it is missing.
  std::optional<std::string> ReadTheta() const;
  // True when the stored Theta equals the one computed from the same state of the
  // store exactly. A missing store is not intact.
  bool IsIntact() const;

  // Type, Enabled, SFEnabled, Password, LastSaved, Code in this order; a missing or
  // unreadable value ends the reading (values read so far stay). False when the root
  // does not open.
  bool ReadGlobals(PControlData& data) const;
  // A user record from "<usersPath>\<name>": its values (each missing one keeps the
  // default) and both site lists. False when the record's key does not open.
  bool LoadUser(PControlUser& user, const std::string& usersPath, const std::string& name) const;
  // The light load: the globals, the AllUsers record and, in per-user mode, the record
  // of `accountName`, which becomes Current (none when it has no record).
  void LoadCurrentUser(PControlData& data, const std::string& accountName) const;

  // --- writing ---
  // Writes the globals, a new LastSaved and Code, every dirty record and then Theta in
  // one transaction, holding the save mutex (waiting at most lockTimeout). A site whose
  // host cannot be a key name (empty, with '\', too long) refuses the whole save. False
  // when the mutex was not had, the root did not open, or a write failed: then nothing
  // was written and `data` is as it was. `mutex`: the writer's own handle of the save
  // mutex, kept for its life; without one a handle is made for this save.
  bool Save(PControlData& data, std::chrono::milliseconds lockTimeout = std::chrono::seconds(30),
            NamedMutex* mutex = nullptr) const;

 private:
  bool SaveUser(PControlUser& user, const std::string& usersPath, const std::string& name) const;
  bool SerializeInto(const std::string& path, std::string& text, size_t& keys) const;

  std::string productKeyName_;
  PcsScheme scheme_;
};

}  // namespace kv
