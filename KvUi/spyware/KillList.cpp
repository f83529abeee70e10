/*
 * Reads and clears the kill list kept in the registry under the product key. Each value becomes a
 * row holding its path, the database's name for it and its time as local text.
 */
#include "KvUi/spyware/KillList.h"

#include <ctime>

#include "KvUi/spyware/CSpywareDatabase.h"
#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"

namespace kv {

namespace {
constexpr size_t kMaxValueName = 2048;
}

std::string KillListKeyPath() { return ProductKeyPath() + "\\Spyware\\KillList"; }

std::vector<KillListRow> ReadKillList(const CSpywareDatabase& database) {
  std::vector<KillListRow> rows;
  auto key = RegistryKey::Open(RegistryHive::LocalMachine, KillListKeyPath());
  if (!key) return rows;
  auto names = key->ValueNames();
  if (!names) return rows;
  for (const auto& name : *names) {
    // Longer names are skipped, not cut short.
    if (name.size() > kMaxValueName) continue;
    KillListRow row;
    row.path = name;
    row.name = database.NameForPath(name);
    if (auto seconds = key->GetDword(name)) {
      std::time_t t = static_cast<std::time_t>(*seconds);
      std::tm local{};
      char text[128] = {};
      // If conversion or formatting fails, time stays empty but the row is still kept.
      if (::localtime_r(&t, &local) && std::strftime(text, sizeof(text), "%x %X", &local)) row.time = text;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The result of the delete is ignored.
void DeleteKillList() { (void)RegistryKey::DeleteTree(RegistryHive::LocalMachine, KillListKeyPath()); }

}  // namespace kv
