/*
 * Scans one kind of browser extension under the machine hive and then the user hive. Each
 * registered class identifier becomes an entry whose name and command come from the class's
 * registry key and its in-process server key.
 */
#include "KvUi/spyware/CBrowserExtensionPlace.h"

#include "platform/RegistryKey.h"

namespace kv {

namespace {

std::string DefaultString(const RegistryKey& key) {
  auto text = key.GetString("");
  return text ? *text : std::string();
}

}  // namespace

bool CBrowserExtensionPlace::LookUpClass(const std::string& classId, std::string& displayName,
                                         std::string& serverFile) {
  auto classKey = RegistryKey::Open(RegistryHive::ClassesRoot, "CLSID\\" + classId);
  // Both the class key and its InprocServer32 subkey must exist; a missing default value only
  // leaves the name or the file empty.
  if (!classKey) return false;
  auto server = classKey->OpenSubKey("InprocServer32");
  if (!server) return false;
  displayName = DefaultString(*classKey);
  serverFile = DefaultString(*server);
  return true;
}

void CBrowserExtensionPlace::Scan(CScanContext& context) {
  for (RegistryHive hive : {RegistryHive::LocalMachine, RegistryHive::CurrentUser}) {
    auto key = RegistryKey::Open(hive, kind_ == kHelperObjects ? kHelperObjectKey : kToolbarKey);
    if (!key) continue;
    auto ids = kind_ == kHelperObjects ? key->SubKeyNames() : key->ValueNames();
    if (!ids) continue;
    for (const auto& id : *ids) {
      if (id.size() > kMaxName) continue;
      // This is counted before the lookup, so identifiers whose class cannot be found still add to
      // the count; over-long identifiers are skipped without being counted.
      context.Count(kind_ == kHelperObjects ? kCountHelperObjects : kCountToolbarValues);
      CScanEntry e;
      if (!LookUpClass(id, e.name, e.command)) continue;
      e.type = kind_ == kHelperObjects ? kEntryBrowserHelper : kEntryToolbar;
      e.registryName = id;
      e.machineWide = hive == RegistryHive::LocalMachine;
      context.Offer(std::move(e));
    }
  }
}

}  // namespace kv
