#pragma once
// The last request filter: sends the request to the server connection the upstream
// pool provides.
#include "filters/DesignFilter.h"

class UpstreamPool;

class FilterDown : public DesignFilterReq {
 public:
  explicit FilterDown(UpstreamPool& pool) : pool_(pool) {}
  void Process(Transaction& transaction, ByteBuffer* input, DesignSlice** output_slot) override;

 private:
  UpstreamPool& pool_;
};
