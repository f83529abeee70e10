#pragma once
// The first request filter, in its reduced form: it gives the routing filter the
// transaction's ad action (1 and 2: the accelerator server decides) and its reference
// page, and keeps the URL map that the reference search uses. Answers made in the
// proxy (block pages, ad placeholders, answers from the URL cache) are not made here.
#include <memory>
#include <string_view>

#include "filters/DesignFilter.h"
#include "filters/RouteEnvironment.h"
#include "refcache/UrlMap.h"

class CacheStore;

// How the engine reports finished responses to the generator.
class IExtFilterGenerator {
 public:
  virtual void ResponseFinished(std::string_view url, uint32_t size) = 0;
  virtual ~IExtFilterGenerator() = default;
};

class FilterGenerator : public DesignFilterReq, public IExtFilterGenerator {
 public:
  // store null: the process's URL cache; the map is filled from it here.
  explicit FilterGenerator(RouteEnvironment environment = {}, CacheStore* store = nullptr);

  void Process(Transaction& transaction, ByteBuffer* input, DesignSlice** output_slot) override;
  void ResponseFinished(std::string_view url, uint32_t size) override;

  // The ad action of the request (0..3) as the advertisement rules see it; 0 when ad
  // handling is off, for full-quality and FTP requests.
  int AdAction(const Transaction& transaction) const;
  // Whether the request may name a reference page to the accelerator server.
  bool MayUseReference(const Transaction& transaction) const;

  const UrlMap& map() const { return map_; }

 private:
  RouteEnvironment env_;
  CacheStore* store_;
  UrlMap map_;
};
