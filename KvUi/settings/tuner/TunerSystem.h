#pragma once
// What the tuner asks of the system: the Windows version classes (from the Windows
// version setting of the stand-in), Internet Explorer's version, the hive of the
// per-user steps, and the dial-up phone book.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/RegistryKey.h"

namespace kv {

// 1 Windows 9x/ME, 2 Windows NT 4, 3 Windows 2000, 4 Windows XP (5.x), 0 anything else.
int GetOSClass();
bool IsWindowsNT();
bool IsWindows95();
bool IsWindowsXP();
// The leading number of Internet Explorer's "Version" text (6 for "6.0.2900"); 0 when
// it cannot be read.
int GetIEVersion();

// One hive of the per-user steps: HKEY_USERS ".DEFAULT\..." for the name ".DEFAULT"
// (case ignored), HKEY_CURRENT_USER for any other.
struct TunerHive {
  RegistryHive root = RegistryHive::CurrentUser;
  std::string prefix;  // ".DEFAULT\" or empty

  static TunerHive ForUser(const std::string& userName);
  std::string Path(const std::string& path) const { return prefix + path; }
  Result<RegistryKey> Open(const std::string& path) const { return RegistryKey::Open(root, Path(path)); }
  Result<RegistryKey> Create(const std::string& path) const { return RegistryKey::Create(root, Path(path)); }
};

// The login name of the account that runs the program (".DEFAULT" when it has none),
// or the one set for the tuner (SetTunerUserName).
std::string GetTunerUserName();
void SetTunerUserName(std::string name);  // empty: the login name again
// The cached login name: filled when the tuner gets its owner window, freed after.
void CacheTunerUserName();
void ClearTunerUserNameCache();

// The phone book (RasEnumEntries): entry records of kRasEntryBytes bytes (the name, NUL
// padded, after a 4-byte record size). With a buffer too small the call answers
// kErrorBufferTooSmall and sets `size` to the size needed.
inline constexpr uint32_t kRasEntryBytes = 264;
inline constexpr uint32_t kErrorBufferTooSmall = 603;
uint32_t RasEnumEntries(std::vector<unsigned char>& buffer, uint32_t& size, uint32_t& count);
// The names of the phone book, through RasEnumEntries with its retry; false (and the
// error) when the enumeration failed.
bool ListDialupEntries(std::vector<std::string>& names, uint32_t& error);

}  // namespace kv
