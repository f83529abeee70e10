/*
 * Turns each string value of the machine and user Run keys into an application entry named after
 * the value.
 */
#include "KvUi/spyware/CRunKeyPlace.h"

#include "platform/RegistryKey.h"

namespace kv {

void CRunKeyPlace::Scan(CScanContext& context) {
  for (RegistryHive hive : {RegistryHive::LocalMachine, RegistryHive::CurrentUser}) {
    auto key = RegistryKey::Open(hive, kRunKey);
    if (!key) continue;
    auto names = key->ValueNames();
    if (!names) continue;
    for (const auto& name : *names) {
      if (name.size() > kMaxValueName) continue;
      // This is counted before the type check, so non-string values add to the count but make no
      // entry; the command is the value's data up to its first NUL.
      context.Count(kCountRunValues);
      auto value = key->GetValue(name);
      if (!value || value->type != REG_SZ) continue;
      CScanEntry e;
      e.type = kEntryApplication;
      e.name = name;
      e.registryName = name;
      e.machineWide = hive == RegistryHive::LocalMachine;
      // Data that does not fit the reader's buffer reads as empty.
      if (value->data.size() <= kMaxCommandBytes) e.command = value->data.substr(0, value->data.find('\0'));
      context.Offer(std::move(e));
    }
  }
}

}  // namespace kv
