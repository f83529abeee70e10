#pragma once
// The first request filter: answers a request inside the proxy when it should not or
// need not go out (a block page when parental control forbids the site, a placeholder
// for an advertisement, "304 Not Modified" when the copy in the URL cache is still
// good), strips privacy-revealing headers, sets the ad action that the accelerator
// server is told of, and picks the reference page of requests that may name one. It
// keeps the URL map that the reference search uses.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "filters/DesignFilter.h"
#include "filters/RouteEnvironment.h"
#include "local/CacheFreshness.h"
#include "local/OwnAddress.h"
#include "refcache/UrlMap.h"

class CacheStore;
class HttpHeaderReq;

// How the engine reports finished responses to the generator.
class IExtFilterGenerator {
 public:
  virtual void ResponseFinished(std::string_view url, uint32_t size) = 0;
  virtual ~IExtFilterGenerator() = default;
};

class FilterGenerator : public DesignFilterReq, public IExtFilterGenerator {
 public:
  // Cache answers: body sizes that qualify, and the age after which an answer carries
  // a Warning.
  static constexpr uint32_t kMinCachedBodyBytes = 2;
  static constexpr uint32_t kMaxCachedBodyBytes = 51200;
  static constexpr int64_t kWarningAgeMs = 24ll * 3600000;
  static constexpr int kMinMsieVersion = 400;
  // Kinds of cache answer (CacheAnswerKind).
  static constexpr int kCacheNone = 0;
  static constexpr int kCacheCode = 1;
  static constexpr int kCacheMedia = 2;

  // store null: the process's URL cache; the map is filled from it here. now_tick:
  // the tick of the cache times (empty: the proxy's tick).
  explicit FilterGenerator(RouteEnvironment environment = {}, CacheStore* store = nullptr,
                           FreshnessRandom random = FreshnessRandom(), std::function<int64_t()> now_tick = {});

  void Process(Transaction& transaction, ByteBuffer* input, DesignSlice** output_slot) override;
  void ResponseFinished(std::string_view url, uint32_t size) override;

  // True when parental control blocks the request.
  bool CheckParental(const Transaction& transaction) const;
  // Answer with the block page or the ad placeholder; both return true.
  bool BlockPage(Transaction& transaction, DesignSlice** output_slot);
  bool RemoveAd(Transaction& transaction, DesignSlice** output_slot);
  // The ad action of the request (0..3; 3: remove here); 0 when ad handling is off,
  // for full-quality and FTP requests.
  int AdAction(const Transaction& transaction) const;
  // With MaximumPrivacy: an ad host loses its "Cookie", a Referer of another domain goes.
  void ScrubPrivacy(Transaction& transaction) const;
  // kCacheNone, kCacheCode or kCacheMedia.
  int CacheAnswerKind(const Transaction& transaction) const;
  // Answers "304 Not Modified" from the URL cache when the entry qualifies, is fresh
  // and matches the browser's own validators.
  bool AnswerFromCache(Transaction& transaction, DesignSlice** output_slot, int kind);
  // Whether the request may name a reference page to the accelerator server.
  bool MayUseReference(const Transaction& transaction) const;
  // Gives a request that Process found may use one its reference page (tryRefCache).
  // The routing filter calls it once the request goes to the accelerator server:
  // requests sent elsewhere never read a page back from the cache.
  void MakeReference(Transaction& transaction) const;

  const UrlMap& map() const { return map_; }

  // The domain of a host: its last two labels, or three under a two-letter top label
  // whose next label has at most two characters.
  static std::string DomainOf(std::string_view host);
  // The entity tags of an If-None-Match value name the stored one ("*" names any
  // stored tag; weak tags compare by their opaque part).
  static bool EntityTagListMatches(std::string_view list, std::string_view stored);

 private:
  // A generated "200 OK" with the placeholder of the code.
  void AnswerWithPlaceholder(Transaction& transaction, DesignSlice** output_slot, int code);
  // The block page: "403 Forbidden", the placeholder for pictures and movies, for
  // pages the placeholder row and what blocked it (and why, when the store is unusable).
  void AnswerBlocked(Transaction& transaction, DesignSlice** output_slot, int code);
  // "400 Bad Request" for a request whose header the proxy could not read.
  void AnswerUnreadable(Transaction& transaction, DesignSlice** output_slot);
  // A request for the proxy's own address gets the proxy's page; one that carries this
  // proxy's Via mark came back to it through another party ("508 Loop Detected"). Both
  // end here; false for any other request.
  bool AnswerForThisProxy(Transaction& transaction, DesignSlice** output_slot);
  void AnswerWithPage(Transaction& transaction, DesignSlice** output_slot, const std::string& page);
  void MarkAnswered(Transaction& transaction, DesignSlice** output_slot);
  int PlaceholderFor(const HttpHeaderReq* request, bool html_otherwise) const;

  RouteEnvironment env_;
  std::optional<OwnAddress> own_;  // made on first use, with the configured ports
  CacheStore* store_;
  UrlMap map_;
  FreshnessRandom random_;
  std::function<int64_t()> now_tick_;
};
