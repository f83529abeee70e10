// kvinitstore: writes the initial parental-control store when none exists, so that a
// fresh installation has a store that is switched off and intact. It writes only into
// a machine hive that the running user owns (a development or KV_ROOT run, or root
// installing): a user never turns a machine store that root's install removed into an
// open one. --open-only just opens (and so creates) the registry's machine-wide hives.
//
//   kvinitstore [--product-id ID] [--open-only]
//
// Exit codes: 0 the store exists now (written or found) or is not this user's to
// write, 1 it could not be written, 2 bad arguments.
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "common/PControlStore.h"
#include "platform/Paths.h"
#include "platform/RegistryKey.h"

int main(int argc, char** argv) {
  std::string productId = kv::ProductId();
  bool openOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--product-id") == 0 && i + 1 < argc && argv[i + 1][0] != '\0' &&
        std::strchr(argv[i + 1], '\\') == nullptr) {
      productId = argv[++i];
    } else if (std::strcmp(argv[i], "--open-only") == 0) {
      openOnly = true;
    } else {
      std::fprintf(stderr, "usage: kvinitstore [--product-id ID] [--open-only]\n");
      return 2;
    }
  }
  for (auto hive : {kv::RegistryHive::LocalMachine, kv::RegistryHive::Users}) {
    if (auto ec = kv::RegistryKey::OpenStoreFiles(hive)) {
      std::fprintf(stderr, "kvinitstore: cannot open the registry: %s\n", ec.message().c_str());
      return 1;
    }
  }
  if (openOnly) return 0;
  struct stat st {};
  const auto hiveFile = kv::MachineStateFolder() / "registry.db";
  if (::stat(hiveFile.c_str(), &st) != 0 || st.st_uid != ::geteuid()) {
    std::printf("kvinitstore: the machine hive is not this user's; the parental-control store is left to setup\n");
    return 0;
  }
  if (kv::PControlStore::DetectScheme(productId) == kv::PcsScheme::kOld) {
    std::printf("kvinitstore: an older parental-control store exists; left for the user interface to convert\n");
    return 0;
  }
  kv::PControlStore store(productId, kv::PcsScheme::kCurrent);
  if (store.Exists()) {
    std::printf("kvinitstore: parental-control store present\n");
    return 0;
  }
  kv::PControlData data;  // switched off, one record for all users
  data.Dirty = 1;
  data.AllUsers.Dirty = 1;
  if (!store.Save(data)) {
    std::fprintf(stderr, "kvinitstore: cannot write the parental-control store %s\n", store.RootPath().c_str());
    return 1;
  }
  std::printf("kvinitstore: wrote the initial parental-control store\n");
  return 0;
}
