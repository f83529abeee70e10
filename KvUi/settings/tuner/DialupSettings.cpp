/*
 * Writes a direct-only connection blob for each dial-up entry that has no settings yet, sized
 * after DefaultConnectionSettings. When a record is given, each entry written is also noted there
 * so a restore can remove it.
 */
#include "KvUi/settings/tuner/DialupSettings.h"

#include <strings.h>

#include <cstdio>
#include <vector>

#include "KvUi/settings/tuner/ConnectionsBlob.h"
#include "KvUi/settings/tuner/TunerSystem.h"

namespace kv {
namespace {

bool ContainsJuno(const std::string& name) {
  // A case-insensitive substring scan; names shorter than four characters never match.
  for (size_t i = 0; i + 4 <= name.size(); ++i)
    if (strncasecmp(name.c_str() + i, "juno", 4) == 0) return true;
  return false;
}

}  // namespace

bool SetDefaultDialupSettings(const RegistryKey& connections, std::string& log, const RecordKey* oldRecord) {
  std::vector<std::string> entries;
  uint32_t error = 0;
  if (!ListDialupEntries(entries, error)) {
    char text[96];
    std::snprintf(text, sizeof text, "RasEnumEntries failed on NT : Error %u\n", error);
    log += text;
    return false;
  }
  size_t size = 0;
  // A missing value leaves size 0, which BuildDirectBlob raises to 12. A longer value is capped at
  // kMaxTunerValueBytes.
  if (auto def = connections.GetValue("DefaultConnectionSettings"); def.ok())
    size = std::min(def->data.size(), kMaxTunerValueBytes);
  const std::string direct = BuildDirectBlob(size);
  bool ok = true;
  for (const auto& name : entries) {
    // Entries that already have a value are never overwritten, so a repeated apply writes nothing
    // new.
    if (name.empty() || ContainsJuno(name) || connections.QueryValue(name).ok()) continue;
    if (oldRecord) (void)oldRecord->key.SetValue(oldRecord->Stored(kDeletePrefix + name), REG_BINARY, "");
    // A true SetValue result counts as a failure, but the loop still goes on to the remaining
    // entries.
    if (connections.SetValue(name, REG_BINARY, direct)) ok = false;
  }
  // #200 is added only once, preceded by a space when the log already has text.
  if (!ok) log += log.empty() ? "#200" : " #200";
  return ok;
}

}  // namespace kv
