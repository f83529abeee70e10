/*
 * Decides whether POP3 mail is scanned by reading the user's product state and then the antivirus
 * key's POP3 number from the registry.
 */
#include "MailSettings.h"

#include "platform/RegistryKey.h"
#include "ProductPaths.h"

bool IsMailScanningOn() {
  auto user = kv::RegistryKey::Open(kv::RegistryHive::CurrentUser, GetProductKeyPath());
  // A missing key or value, or a state other than exactly "Enabled", counts as off.
  if (!user) return false;
  auto state = user->GetString("State");
  if (!state || *state != "Enabled") return false;
  auto av = kv::RegistryKey::Open(GetRegRoot(), GetAvKeyPath());
  if (!av) return false;
  auto pop3 = av->GetDword("POP3");
  return pop3 && *pop3 != 0;
}
