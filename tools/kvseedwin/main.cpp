// kvseedwin: writes the Windows keys that the user interface's tuner reads, where they
// are missing (nothing present is changed): Internet Explorer's "Version", the user's
// Internet Settings with a Connections key holding a DefaultConnectionSettings blob,
// and "ProgramFilesDir". Without them the tuner finds no Internet Explorer and changes
// nothing. Uses the registry of KV_ROOT when that is set.
//
//   kvseedwin [--ie-version TEXT] [--default-user]
//
// --default-user seeds HKEY_USERS .DEFAULT as well. Exit codes: 0 done, 1 a write
// failed, 2 bad arguments.
#include <cstdio>
#include <optional>
#include <string>

#include "platform/RegistryKey.h"

namespace {

using kv::RegistryHive;
using kv::RegistryKey;

bool failed = false;

void Check(std::error_code ec, const char* what) {
  if (!ec) return;
  std::fprintf(stderr, "kvseedwin: %s: %s\n", what, ec.message().c_str());
  failed = true;
}

std::optional<RegistryKey> Create(RegistryHive hive, const std::string& path) {
  auto key = RegistryKey::Create(hive, path);
  if (!key.ok()) {
    Check(key.error(), path.c_str());
    return std::nullopt;
  }
  return *key;
}

void SeedString(const RegistryKey& key, const char* name, const std::string& value) {
  if (!key.QueryValue(name).ok()) Check(key.SetString(name, value), name);
}

void SeedUser(RegistryHive hive, const std::string& prefix) {
  const std::string settings = prefix + "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  if (auto key = Create(hive, settings)) {
    if (!key->QueryValue("ProxyEnable").ok()) Check(key->SetDword("ProxyEnable", 0), "ProxyEnable");
  }
  if (auto key = Create(hive, settings + "\\Connections")) {
    if (!key->QueryValue("DefaultConnectionSettings").ok()) {
      // Version 60, a counter, and "direct connection" only.
      std::string blob(56, '\0');
      blob[0] = 60;
      blob[8] = 1;
      Check(key->SetValue("DefaultConnectionSettings", kv::REG_BINARY, blob), "DefaultConnectionSettings");
    }
  }
  Create(hive, prefix + "Software\\Microsoft\\Internet Explorer\\Main");
}

}  // namespace

int main(int argc, char** argv) {
  std::string version = "6.0";
  bool defaultUser = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ie-version" && i + 1 < argc) {
      version = argv[++i];
    } else if (a == "--default-user") {
      defaultUser = true;
    } else {
      std::fprintf(stderr, "usage: kvseedwin [--ie-version TEXT] [--default-user]\n");
      return 2;
    }
  }
  if (auto ie = Create(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Internet Explorer"))
    SeedString(*ie, "Version", version);
  if (auto cv = Create(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion"))
    SeedString(*cv, "ProgramFilesDir", "/opt");
  SeedUser(RegistryHive::CurrentUser, "");
  if (defaultUser) SeedUser(RegistryHive::Users, ".DEFAULT\\");
  return failed ? 1 : 0;
}
