/*
 * Keeps the map of candidate reference URLs and scores how alike they are. Offer lets a URL in
 * through Admits and keeps one entry per URL by erasing before inserting. populate fills the map
 * from the cache store at start, and ResponseFinished adds each finished response stamped with the
 * time now. selectBestUri inserts the requested URL for a moment so that the ordered multimap
 * places it among its neighbours. It then scores a few of those neighbours with coincide times
 * SizeFactor and erases the inserted entry again.
 */
#include "refcache/UrlMap.h"

#include <algorithm>
#include <iterator>

#include "cache/CacheStore.h"
#include "http/RequestKind.h"
#include "platform/Clock.h"
#include "system/Log.h"

namespace {

constexpr std::string_view kHttp = "http://";

bool IsPageLike(int kind) { return kind == kMediaSwf || kind == kPage || kind == kUnknown || kind == kUnknownNonPageMaybe; }

// Splits "http://host/path" into host and path ('/' included); false when it is not of
// that form.
bool SplitHttpUrl(std::string_view url, std::string_view& host, std::string_view& path) {
  if (!url.starts_with(kHttp)) return false;
  std::string_view rest = url.substr(kHttp.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  host = rest.substr(0, slash);
  path = rest.substr(slash);
  return true;
}

}  // namespace

bool UrlMap::Admits(std::string_view url, int64_t time, uint32_t size, int64_t now_ms) {
  if (!url.starts_with(kHttp)) return false;
  RequestKind k = ClassifyUrl(url);
  if (!IsPageLike(k.kind)) return false;
  if (size <= kMinSize || size >= kMaxSize) return false;
  // The age limit depends on whether ClassifyUrl found a query; a time later than now_ms gives a
  // negative age and is admitted.
  const int64_t limit = k.query ? kDynamicMaxAgeMs : kStaticMaxAgeMs;
  return now_ms - time < limit;
}

bool UrlMap::Offer(std::string_view url, int64_t time, uint32_t size, int from_cache, int64_t now_ms) {
  if (!Admits(url, time, size, now_ms)) return false;
  std::string key(url);
  // A multimap keeps duplicates, so erasing every entry of the key first keeps one entry per URL,
  // and the size check that follows counts the map without it.
  map_.erase(key);
  if (map_.size() >= kMaxEntries) return false;
  map_.emplace(key, UrlMapEntry{key, time, size, from_cache});
  return true;
}

void UrlMap::populate(CacheStore* store) {
  Log& log = Log::Get();
  if (!store) store = CacheStore::Default();
  const int64_t now = kv::CalendarNowMs();
  int in_cache = 0;
  bool ok = store && store->ForEachEntry(
                         [&](const CacheEntry& e) {
                           ++in_cache;
                           // Sizes above UINT32_MAX are clamped before the uint32_t conversion;
                           // entries that Admits rejects are still counted in in_cache.
                           Offer(e.url, e.last_access_time, static_cast<uint32_t>(std::min<uint64_t>(e.size, UINT32_MAX)),
                                 1, now);
                         },
                         kMaxEntries);
  if (!ok) {
    log.Print(40, "FindFirstUrlCacheEntryEx() failed\n");
    // A failed walk leaves nothing half-filled: the map is emptied.
    map_.clear();
    return;
  }
  log.Print(40, "populate(): in cache: %d  in map: %d\n", in_cache, static_cast<int>(map_.size()));
  if (log.IsOn(41)) {
    for (const auto& [url, e] : map_) {
      log.Print(41, "size=%6d is_ie=%d age=%3dhr  url=%s\n", static_cast<int>(e.size), e.from_cache,
                static_cast<int>((now - e.time) / 3600000), url.c_str());
    }
  }
}

void UrlMap::ResponseFinished(std::string_view url, uint32_t size) {
  const int64_t now = kv::CalendarNowMs();
  Offer(url, now, size, 0, now);
}

std::optional<UrlMapEntry> UrlMap::selectBestUri(std::string_view url) const {
  if (!IsPageLike(ClassifyUrl(url).kind)) return std::nullopt;
  const std::string key(url);
  // emplace on a multimap always inserts, even when the URL is already present, so self is the
  // request's own position in byte order; it is erased below.
  auto self = map_.emplace(key, UrlMapEntry{key, 0, 0, 0});
  auto it = self;
  // Example: with kStepBack 3 the scan starts up to three entries before the request, or at the
  // first entry, then visits up to kVisitCount (7) others, so candidates lie on both sides of it.
  for (int i = 0; i < kStepBack && it != map_.begin(); ++i) --it;
  std::optional<UrlMapEntry> best;
  double best_score = kMinScore;
  for (int visited = 0; visited < kVisitCount && it != map_.end(); ++it) {
    // Every entry with the request's exact URL is skipped, the inserted one and any stored copy
    // alike, and none of them counts as visited.
    if (it->first == key) continue;
    ++visited;
    double score = KvCache::coincide(url, it->first) * KvCache::SizeFactor(it->second.size);
    // Only a score above kMinScore (0.001) makes a candidate; on a tie the earlier entry stays.
    if (score > best_score) {
      best_score = score;
      best = it->second;
    }
  }
  map_.erase(self);
  if (best) {
    Log::Get().Print(41, "selectBestUri(): '%s' sim_best=%f size=%d is_ie=%d\n", best->url.c_str(), best_score,
                     static_cast<int>(best->size), best->from_cache);
  }
  return best;
}

std::string_view KvCache::HostTail(std::string_view host) {
  for (;;) {
    size_t dot = host.find('.');
    if (dot == std::string_view::npos || host.size() - dot <= kTailDotDistance) return host;
    host.remove_prefix(dot + 1);
  }
}

double KvCache::coincide(std::string_view url1, std::string_view url2) {
  std::string_view host1, path1, host2, path2;
  if (!SplitHttpUrl(url1, host1, path1) || !SplitHttpUrl(url2, host2, path2)) return 0;
  double factor = 1;
  if (host1 != host2) {
    // Different hosts still compare when their tails match, but the score is scaled by
    // kOtherHostFactor (0.01).
    if (HostTail(host1) != HostTail(host2)) return 0;
    Log::Get().Print(41, "KvCache::coincide()<==>\n\t%.*s\n\t%.*s\n", static_cast<int>(url1.size()), url1.data(),
                     static_cast<int>(url2.size()), url2.data());
    factor = kOtherHostFactor;
  }
  double d = 0;
  double w = 1;
  bool query = false;
  size_t matched = 0;
  // Each matching leading character adds the weight w; the '?' itself adds 1 and each character
  // after it 0.25. Example: '/x?y=1' against '/x?y=2' gives d = 3 + 0.25 + 0.25 = 3.5 with 5
  // characters matched.
  while (matched < path1.size() && matched < path2.size() && path1[matched] == path2[matched]) {
    d += w;
    if (path1[matched] == '?') {
      query = true;
      w = kQueryWeight;
    }
    ++matched;
  }
  double f = path2.size() < 2 ? 1.0 : static_cast<double>(matched) / static_cast<double>(path2.size());
  // f is the matched share of path2 (5/6 in the example), so a shared query gives 3.5 * (0.1 *
  // 0.833 + 0.9) ≈ 3.44; without a query f weighs 0.25 instead of 0.1.
  return query ? factor * d * (0.1 * f + 0.9) : factor * d * (0.25 * f + 0.75);
}

double KvCache::SizeFactor(uint32_t size) {
  if (size < 2048) return 0;
  // Example: 4,096 bytes gives 0.25, which is raised to 0.5; 12,288 bytes gives 0.75.
  if (size < kFullSizeBytes) return std::max(static_cast<double>(size) / kFullSizeBytes, 0.5);
  return 1;
}
