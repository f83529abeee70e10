/*
 * Routes parental password hashing and checking through the separately loaded module. Each call
 * asks ProgramModuleEntry for the KvUiPasswordHashes table. Without the table, making a hash gives
 * an empty digest and every match fails.
 */
#include "KvUi/settings/pcontrol/PasswordModule.h"
#include "KvUi/shell/ProgramModule.h"

namespace kv {
namespace {

const PasswordHashes* Loaded() {
  return static_cast<const PasswordHashes*>(
      ProgramModuleEntry(PasswordModuleFile(), "KvUiPasswordHashes", "parental passwords cannot be made or checked"));
}

}  // namespace

std::filesystem::path PasswordModuleFile() { return ProgramModuleFile("KvUiPassword.dll"); }

std::string MakeParentalPasswordHash(std::string_view password) {
  const PasswordHashes* hashes = Loaded();
  return hashes ? hashes->make(password) : std::string();
}

bool ParentalPasswordMatches(std::string_view password, std::string_view stored) {
  const PasswordHashes* hashes = Loaded();
  return hashes && hashes->matches(password, stored);
}

}  // namespace kv
