#pragma once
// The last response filter: sends the response to the browser.
#include "filters/DesignFilter.h"

class HostLookupRegistry;
class UpPool;

class FilterUp : public DesignFilterRsp {
 public:
  FilterUp(UpPool& pool, HostLookupRegistry& lookups) : pool_(pool), lookups_(lookups) {}
  void Process(Transaction& transaction, ByteBuffer* input, DesignSlice** output_slot) override;

 private:
  [[maybe_unused]] UpPool& pool_;
  [[maybe_unused]] HostLookupRegistry& lookups_;
};
