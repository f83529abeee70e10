/*
 * Attaches a cached reference page to a transaction. tryRefCache first builds the request's
 * absolute URL and looks that URL up in the cache. Failing that, and only at the similar level, it
 * looks up the closest URL from the UrlMap. MakeReferencePage then loads that entry's body and
 * stored digest from the CacheStore.
 */
#include "refcache/RefCache.h"

#include "cache/BrowserCache.h"
#include "cache/CacheStore.h"
#include "refcache/UrlMap.h"
#include "system/Log.h"
#include "transaction/Transaction.h"

std::string AbsoluteRequestUrl(const Transaction& transaction) {
  const HttpHeaderReq* req = transaction.ReqHeader();
  if (!req) return {};
  const std::string& url = req->Url();
  // A URL not starting with a slash is already absolute and is returned as is.
  if (!url.starts_with("/")) return url;
  // The port stays: answers of different servers on one host are different pages.
  std::string host = req->HasField("Host") ? req->GetField("Host") : req->Host();
  if (host.ends_with(":80")) host.resize(host.size() - 3);
  return "http://" + host + url;
}

std::unique_ptr<ReferencePage> MakeReferencePage(std::string_view url, uint32_t size, CacheStore* store) {
  // A null store falls back to the default one; without either there is no page.
  if (!store) store = CacheStore::Default();
  if (!store) return nullptr;
  // The digest kept with the entry spares hashing the body again.
  std::optional<CacheStore::Reference> found = store->ReadReference(url, size);
  // A body larger than the buffer's capacity is not loaded.
  if (!found || found->body.size() > ByteBuffer::kMaxCapacity) return nullptr;
  auto page = std::make_unique<ReferencePage>();
  page->url = std::string(url);
  const auto length = static_cast<uint32_t>(found->body.size());
  // A partial append gives no page.
  if (page->body.Append(found->body.data(), length) != length) return nullptr;
  page->digest = std::move(found->digest);
  return page;
}

void tryRefCache(Transaction& transaction, const UrlMap& map, int level, CacheStore* store) {
  // Levels below kRefLevelSameUrl never take a reference.
  if (level < kRefLevelSameUrl) return;
  Log& log = Log::Get();
  const std::string url = AbsoluteRequestUrl(transaction);
  if (url.empty()) return;
  std::unique_ptr<HttpHeader> cached_header;
  CacheTimes times;
  std::string ref_url;
  uint32_t ref_size = 0;
  if (pceInfo(cached_header, times, url.c_str(), true, store)) {
    log.Print(41, "tryRefCache() on url=%s size=%d success\n", url.c_str(), static_cast<int>(times.size));
    // A same-URL entry no larger than kMinSameUrlBytes gives no reference, and the similar search
    // is then not tried.
    if (times.size > kMinSameUrlBytes) {
      ref_url = url;
      ref_size = times.size;
    }
  } else if (level >= kRefLevelSimilar) {
    log.Print(41, "tryRefCache() on url=%s unsuccess\n", url.c_str());
    std::optional<UrlMapEntry> found = map.selectBestUri(url);
    log.Print(41, "tryRefCache() on url=%s\n                   similar found:   url=%s\n", url.c_str(),
              found ? found->url.c_str() : "FAILURE");
    if (found) {
      std::unique_ptr<HttpHeader> h;
      CacheTimes t;
      if (pceInfo(h, t, found->url.c_str(), true, store)) {
        ref_url = found->url;
        ref_size = t.size;
      } else {
        log.Print(40, "GetCacheEntry() on url_ref=%s failed\n", found->url.c_str());
      }
    }
  }
  if (ref_url.empty()) return;
  std::unique_ptr<ReferencePage> page = MakeReferencePage(ref_url, ref_size, store);
  if (!page) {
    log.Print(40, "tryRefCache(): ReadCacheEntry(%s) failed\n", ref_url.c_str());
    return;
  }
  log.Print(41, "tryRefCache() ref. created: url_ref=%s size=%d digest=%s\n", ref_url.c_str(),
            static_cast<int>(page->body.Size()), page->digest.c_str());
  transaction.referencePage = std::move(page);
}
