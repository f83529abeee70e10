#pragma once
// The map of URLs seen (from the URL cache at start and from every finished response)
// in which a request looks for the most similar page it could be coded against.
// Ordered by the URL text (byte order); one entry per URL. Times are calendar ms.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

class CacheStore;

struct UrlMapEntry {
  std::string url;
  int64_t time = 0;
  uint32_t size = 0;
  int from_cache = 0;  // 1: read from the URL cache at start; 0: a finished response
};

class UrlMap {
 public:
  // Admission.
  static constexpr uint32_t kMinSize = 2048;     // exclusive
  static constexpr uint32_t kMaxSize = 524288;   // exclusive
  static constexpr int64_t kDynamicMaxAgeMs = 3ll * 24 * 3600 * 1000;
  static constexpr int64_t kStaticMaxAgeMs = 30ll * 24 * 3600 * 1000;
  // The map is bounded: past this many entries new URLs are not taken.
  static constexpr size_t kMaxEntries = 200000;
  // Similarity search: entries stepped back from the request, entries visited.
  static constexpr int kStepBack = 3;
  static constexpr int kVisitCount = 7;
  static constexpr double kMinScore = 0.001;

  // Whether the URL may enter: "http://", a page-like kind (2, 4, 8, 10), a size
  // strictly between the bounds, younger than 3 days (dynamic) or 30 days.
  static bool Admits(std::string_view url, int64_t time, uint32_t size, int64_t now_ms);
  // Adds the URL (replacing its entry) when admitted; true when added.
  bool Offer(std::string_view url, int64_t time, uint32_t size, int from_cache, int64_t now_ms);
  // Fills the map from the URL cache (null: the process's store).
  void populate(CacheStore* store = nullptr);
  // A response finished: offered with the time now.
  void ResponseFinished(std::string_view url, uint32_t size);
  // The URL most similar to the requested one among its neighbours, or nothing. Only
  // page-like kinds (2, 4, 8, 10) search.
  std::optional<UrlMapEntry> selectBestUri(std::string_view url) const;

  size_t size() const { return map_.size(); }
  const std::multimap<std::string, UrlMapEntry>& entries() const { return map_; }

 private:
  mutable std::multimap<std::string, UrlMapEntry> map_;
};

// Similarity of URLs.
class KvCache {
 public:
  static constexpr size_t kTailDotDistance = 7;
  static constexpr double kOtherHostFactor = 0.01;
  static constexpr double kQueryWeight = 0.25;
  static constexpr uint32_t kFullSizeBytes = 16384;

  // How much url2 looks like url1 (0 when unlike or not both "http://host/...").
  static double coincide(std::string_view url1, std::string_view url2);
  // The weight of a candidate of that body size: 0 below 2,048 bytes, at least half
  // below 16,384, else 1.
  static double SizeFactor(uint32_t size);
  // The host's tail: leading labels dropped while the next dot lies more than 7
  // characters before the end.
  static std::string_view HostTail(std::string_view host);
};
