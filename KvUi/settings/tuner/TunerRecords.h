#pragma once
// The tuner's record of what it changed: below SOFTWARE\<product id> of the hive that
// holds a changed value, "OldValues" keeps the value found before (or "delete~<name>"
// when there was none) and "NewValues" the value written, each with the subkeys "IE",
// "Connections" and "TCP". A record key made on Windows NT carries the DWORD
// "scrdir" = 1, and the value names in it are scrambled (each letter moved one place
// on in the alphabet).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/RegistryKey.h"

namespace kv {

inline constexpr const char* kDeletePrefix = "delete~";
inline constexpr size_t kMaxTunerValueBytes = 5000;

// "Zone" -> "Apof": letters one place on ('z' to 'a'), other characters unchanged.
std::string ScrambleName(std::string_view name);
std::string UnscrambleName(std::string_view name);

// The process-wide table of record keys made by this run (200 slots).
inline constexpr size_t kTunerItemSlots = 200;
void ClearTunerItems();
bool RegisterTunerItem(const std::string& keyId);
bool IsTunerItemRegistered(const std::string& keyId);

// A record key: its registry key and whether its names are scrambled.
struct RecordKey {
  RegistryKey key;
  bool scrambled = false;

  std::string Stored(std::string_view name) const { return scrambled ? ScrambleName(name) : std::string(name); }
  std::string Plain(std::string_view name) const { return scrambled ? UnscrambleName(name) : std::string(name); }
};

// Opens (creating) "OldValues[\sub]" or "NewValues[\sub]" below SOFTWARE\<product id>
// of the hive; a key made now is tagged with "scrdir" = 1 when `tag` is set.
Result<RecordKey> CreateRecordKey(RegistryHive root, const std::string& prefix, const char* record,
                                  const std::string& sub, bool tag);
// Opens an existing record key.
Result<RecordKey> OpenRecordKey(RegistryHive root, const std::string& prefix, const char* record,
                                const std::string& sub);

// Records the current value of `name` in `target` under `oldKey` (or "delete~name" when
// it is missing, except for "DnsCacheEnabled" and "User Agent"), writes the new data to
// the target and records it under `newKey`. An original recorded before is kept, so a
// second apply does not overwrite it with the product's own value.
std::error_code SaveAndSetValue(const RecordKey& oldKey, const RecordKey& newKey, const RegistryKey& target,
                                const std::string& name, uint32_t type, std::string_view data);
inline std::string DwordBytes(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
inline std::string StringBytes(std::string_view s) { return std::string(s) + '\0'; }

// Writes the values recorded in OldValues[\sub] back into the target (deleting those
// recorded as "delete~"). "User Agent" goes back only while the target still holds the
// value recorded under NewValues. When `only` is not empty, other names are logged and
// passed over. The record keys are left; DeleteRecordKeys removes them.
void RestoreRecordKey(RegistryHive root, const std::string& prefix, const std::string& sub,
                      const RegistryKey& target, const std::vector<std::string>& only = {});
// Deletes OldValues\sub and NewValues\sub (sub empty: both whole records).
void DeleteRecordKeys(RegistryHive root, const std::string& prefix, const std::string& sub);
// Deletes the recorded values of OldValues\sub and NewValues\sub and keeps their
// subkeys: the root records hold the records of the other steps below them.
void DeleteRecordValues(RegistryHive root, const std::string& prefix, const std::string& sub);
// Deletes "OldValues" and "NewValues" when nothing but "scrdir" is left in them.
void DeleteEmptyRecords(RegistryHive root, const std::string& prefix);

}  // namespace kv
