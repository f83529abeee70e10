// A browser's request header, whatever it holds, through the local answers: privacy
// scrubbing, the ad action, the cache-answer choice and the answer from a stored copy
// (its validators and Referer read), and the domain and entity-tag helpers.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "Manager/ConfigRecord.h"
#include "cache/CacheStore.h"
#include "filters/FilterGenerator.h"
#include "http/FindHeader.h"
#include "http/HttpHeader.h"
#include "system/HttpDate.h"
#include "transaction/Transaction.h"

namespace {

// The store lives in a folder of its own below the temporary folder, removed at exit
// (after the store is closed).
std::filesystem::path StoreFile() {
  std::string folder = (std::filesystem::temp_directory_path() / "kv-local-fuzz-XXXXXX").string();
  if (!::mkdtemp(folder.data())) std::abort();
  static const std::filesystem::path kept = folder;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(kept, ignored);
  });
  return kept / "urlcache.db";
}

CacheStore* Store() {
  static std::unique_ptr<CacheStore> store = [] {
    auto s = CacheStore::Open(StoreFile());
    if (!s) std::abort();
    CacheEntry e;
    e.url = "http://h.test/a.gif";
    const int64_t now = NowCalendarMs();
    e.header = "HTTP/1.1 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nETag: W/\"v1\"\r\n\r\n";
    e.body = std::string(3000, 'g');
    e.last_modified_time = now - 1000ll * 3600000;
    e.last_sync_time = now - 3600000;
    // The answer from a stored copy must be reachable.
    if ((*s)->Put(e) || !(*s)->Info(e.url)) std::abort();
    return std::move(*s);
  }();
  return store.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static ConfigRecord config;
  static SettingsRecord settings{};
  settings.MaximumPrivacy = true;
  settings.AdsRemoval = true;
  RouteEnvironment env;
  env.config = &config;
  env.settings = &settings;
  static FilterGenerator generator(env, Store(), FreshnessRandom([] { return 1.0; }));

  ByteBuffer b;
  b.Append(text);
  std::unique_ptr<HttpHeader> h;
  if (!FindHeader(1, b, h) || !h) return 0;
  Transaction t;
  t.req()->header = std::move(h);
  t.req()->state = Msg::kStateBody;
  const HttpHeaderReq* r = t.ReqHeader();
  if (!r) return 0;
  (void)FilterGenerator::DomainOf(r->Host());
  if (r->HasField("If-None-Match")) (void)FilterGenerator::EntityTagListMatches(r->JoinField("If-None-Match"), "\"v1\"");
  generator.ScrubPrivacy(t);
  (void)generator.AdAction(t);
  const int kind = generator.CacheAnswerKind(t);
  (void)generator.AnswerFromCache(t, nullptr, kind == 0 ? FilterGenerator::kCacheMedia : kind);
  return 0;
}
