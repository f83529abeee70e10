#include "platform/StoreFileLayer.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <mutex>

namespace kv {
namespace {

// libkvws2.so's keeper of the layer: keeps the first non-null one offered and answers
// the one kept (null: none yet).
using LayerKeeper = void* (*)(void* offered);
constexpr const char* kLayerKeeper = "Kvws2StoreFileLayer";

// Makes another copy's layer this copy's default. Registered as a record of this copy's
// own, under a name of its own: the record's list link belongs to the other copy's list.
void UseLayer(const sqlite3_vfs* shared) {
  static std::once_flag once;
  static sqlite3_vfs layer;
  std::call_once(once, [shared] {
    layer = *shared;
    layer.pNext = nullptr;
    layer.zName = "kv-process-files";
    (void)sqlite3_vfs_register(&layer, 1);
  });
}

void JoinLayer(bool offer) {
  auto keeper = reinterpret_cast<LayerKeeper>(dlsym(RTLD_DEFAULT, kLayerKeeper));
  if (keeper == nullptr) {
    (void)dlerror();  // without the preload: no failure is left for the program to find
    return;
  }
  sqlite3_vfs* mine = offer ? sqlite3_vfs_find(nullptr) : nullptr;
  auto* shared = static_cast<const sqlite3_vfs*>(keeper(mine));
  if (shared != nullptr && shared != mine) UseLayer(shared);
}

// A copy loaded after the first one (a product library's libkvplatform.so in a program
// whose preload started with its self-contained start) joins before its first store.
__attribute__((constructor)) void JoinLayerAtLoad() { JoinLayer(false); }

}  // namespace

void OfferStoreFileLayer() { JoinLayer(true); }

}  // namespace kv
