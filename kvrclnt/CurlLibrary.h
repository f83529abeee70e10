#pragma once
// libcurl, loaded into the process only when the first web fetch needs it: the
// library and what it pulls in (TLS, authentication, directory clients ...) are a
// large share of an idle process that never fetches. <curl/curl.h> gives the types
// and constants; the functions are reached through this table only.
#include <curl/curl.h>

#include <optional>

namespace kv {

struct CurlLibrary {
  // The shared library looked for by default.
  static constexpr const char* kSoname = "libcurl.so.4";

  // Named apart from curl's own functions, which curl.h may define as macros.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_global_cleanup) global_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;

  // Loads `soname` and resolves every function of the table; nothing, with one line on
  // stderr saying why, when the library or one of the functions is missing. The
  // library is never unloaded.
  static std::optional<CurlLibrary> Load(const char* soname = kSoname);
};

}  // namespace kv
