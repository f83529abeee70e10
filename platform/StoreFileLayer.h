#pragma once
// One SQLite file layer for the registry's stores in a process. A program can hold two
// copies of this library's code, each with its own SQLite: the preload's self-contained
// start carries one, and a product library that the program loads afterwards brings
// libkvplatform.so. SQLite's POSIX locks belong to the process and each SQLite keeps its
// own account of them, so two copies with the same store open would not exclude each
// other, and either one closing the file would drop the other's locks. The file layer
// (SQLite's VFS: files, locks, shared memory) of the first copy is therefore offered to
// the process through the preloaded libkvws2.so, and every copy loaded afterwards opens
// its stores through that one, as two connections of one SQLite do. Without the preload
// there is one copy, and nothing changes.
#include "platform/Export.h"

namespace kv {

// Offers this copy's file layer to the process; when another copy offered its own first,
// this copy's stores go through that one from now on. For a copy that stays loaded while
// the process runs, before it opens its first store. (A copy loaded afterwards joins the
// offered layer at its loading, by itself.)
KV_PLATFORM_API void OfferStoreFileLayer();

}  // namespace kv
