/*
 * Answers the tuner's questions about the system. The Windows version classes come from the
 * product settings, Internet Explorer's version from its registry key, and the user name from an
 * override, then the cache, then the login name. The phone book is read with a two-call sizing
 * protocol, where a too-small buffer gets the needed size back.
 */
#include "KvUi/settings/tuner/TunerSystem.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/DialupEntries.h"
#include "platform/ProductSettings.h"

namespace kv {
namespace {

// Plain statics with no lock.
std::string& UserNameOverride() {
  static std::string name;
  return name;
}
std::string& CachedUserName() {
  static std::string name;
  return name;
}

// The name comes from the real user id. When there is no passwd entry or the name is empty, the
// result is ".DEFAULT", which TunerHive::ForUser maps to HKEY_USERS.
std::string LoginName() {
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
  return ".DEFAULT";
}

}  // namespace

// Trace: platformId 2, major 5, minor 0 gives 3, and minor 1 or 2 gives 4. Major 6 gives 0.
// platformId 1 with major 4 gives 1, and with major 3 gives 0.
int GetOSClass() {
  WindowsVersion v = ProductSettings::Load().windowsVersion;
  if (v.platformId == 1) return v.major > 3 ? 1 : 0;
  if (v.platformId != 2) return 0;
  if (v.major == 4) return 2;
  if (v.major == 5) return v.minor == 0 ? 3 : 4;
  return 0;
}

bool IsWindowsNT() { return ProductSettings::Load().windowsVersion.IsNt(); }

bool IsWindows95() {
  WindowsVersion v = ProductSettings::Load().windowsVersion;
  return v.platformId == 1 && v.major == 4 && v.minor == 0;
}

bool IsWindowsXP() { return GetOSClass() == 4; }

int GetIEVersion() {
  auto key = RegistryKey::Open(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Internet Explorer");
  if (!key.ok()) return 0;
  auto text = key->GetString("Version");
  if (!text.ok()) return 0;
  return std::atoi(text->c_str());
}

TunerHive TunerHive::ForUser(const std::string& userName) {
  TunerHive hive;
  // Any other name, the empty one included, keeps HKEY_CURRENT_USER with an empty prefix.
  if (strcasecmp(userName.c_str(), ".DEFAULT") == 0) {
    hive.root = RegistryHive::Users;
    hive.prefix = ".DEFAULT\\";
  }
  return hive;
}

std::string GetTunerUserName() {
  if (!UserNameOverride().empty()) return UserNameOverride();
  if (!CachedUserName().empty()) return CachedUserName();
  return LoginName();
}

void CacheTunerUserName() { CachedUserName() = LoginName(); }
void ClearTunerUserNameCache() { CachedUserName().clear(); }

void SetTunerUserName(std::string name) { UserNameOverride() = std::move(name); }

// Example: three entries need 792 bytes, so a size of 264 gets error 603 and size 792. A declared
// size larger than the buffer is refused the same way. With no entries, 0 is returned and count is
// 0.
uint32_t RasEnumEntries(std::vector<unsigned char>& buffer, uint32_t& size, uint32_t& count) {
  auto entries = ScriptedRasEntries();
  const uint32_t needed = static_cast<uint32_t>(entries.size()) * kRasEntryBytes;
  count = 0;
  if (size < needed || buffer.size() < size) {
    size = needed;
    return kErrorBufferTooSmall;
  }
  for (const auto& e : entries) {
    unsigned char* record = buffer.data() + count * kRasEntryBytes;
    std::memset(record, 0, kRasEntryBytes);
    std::memcpy(record, &kRasEntryBytes, 4);
    // The name is cut to 259 bytes. Together with the memset, this leaves at least the record's
    // last byte as NUL.
    std::memcpy(record + 4, e.entry.data(), std::min<size_t>(e.entry.size(), kRasEntryBytes - 5));
    ++count;
  }
  size = needed;
  return 0;
}

bool ListDialupEntries(std::vector<std::string>& names, uint32_t& error) {
  names.clear();
  std::vector<unsigned char> buffer(kRasEntryBytes);
  uint32_t size = kRasEntryBytes;
  uint32_t count = 0;
  error = RasEnumEntries(buffer, size, count);
  // There is only one retry. If the phone book grows between the two calls, the second one fails
  // too, and false is returned with its error.
  if (error == kErrorBufferTooSmall) {
    buffer.resize(size);
    error = RasEnumEntries(buffer, size, count);
  }
  if (error != 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = reinterpret_cast<const char*>(buffer.data() + i * kRasEntryBytes + 4);
    // strnlen keeps the read inside the 260 name bytes of the record.
    names.emplace_back(name, strnlen(name, kRasEntryBytes - 4));
  }
  return true;
}

}  // namespace kv
