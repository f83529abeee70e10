// kvinitstore: writes the initial parental-control store when none exists, so that a
// fresh installation has a store that is switched off and intact.
//
//   kvinitstore [--product-id ID]
//
// Exit codes: 0 the store exists now (written or found), 1 it could not be written,
// 2 bad arguments.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/PControlStore.h"
#include "platform/Paths.h"

int main(int argc, char** argv) {
  std::string productId = kv::ProductId();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--product-id") == 0 && i + 1 < argc && argv[i + 1][0] != '\0' &&
        std::strchr(argv[i + 1], '\\') == nullptr) {
      productId = argv[++i];
    } else {
      std::fprintf(stderr, "usage: kvinitstore [--product-id ID]\n");
      return 2;
    }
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
