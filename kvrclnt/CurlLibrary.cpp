/*
 * Opens the libcurl shared library and fills a CurlLibrary table with its functions, each looked
 * up by name; a failure to open or to find any function leaves a one-line reason on stderr and
 * returns no table.
 */
#include "kvrclnt/CurlLibrary.h"

#include <dlfcn.h>

#include <cstdio>
#include <type_traits>

namespace kv {

std::optional<CurlLibrary> CurlLibrary::Load(const char* soname) {
  // RTLD_NOW resolves every symbol at load time, and RTLD_LOCAL keeps curl's symbols out of the
  // process's global lookup.
  void* dl = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "web fetch: cannot load %s (%s); fetches fail\n", soname, why ? why : "?");
    return std::nullopt;
  }
  CurlLibrary lib;
  const char* missing = nullptr;
  // Does nothing once a name is missing, so the message names the first missing one; the cast
  // target is the field's own function-pointer type.
  auto resolve = [&](const char* name, auto& fn) {
    if (missing) return;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(dl, name));
    if (!fn) missing = name;
  };
  resolve("curl_global_init", lib.global_init);
  resolve("curl_global_cleanup", lib.global_cleanup);
  resolve("curl_easy_init", lib.easy_init);
  resolve("curl_easy_setopt", lib.easy_setopt);
  resolve("curl_easy_perform", lib.easy_perform);
  resolve("curl_easy_getinfo", lib.easy_getinfo);
  resolve("curl_easy_cleanup", lib.easy_cleanup);
  resolve("curl_slist_append", lib.slist_append);
  resolve("curl_slist_free_all", lib.slist_free_all);
  if (missing) {
    std::fprintf(stderr, "web fetch: %s has no %s; fetches fail\n", soname, missing);
    return std::nullopt;
  }
  return lib;
}

}  // namespace kv
