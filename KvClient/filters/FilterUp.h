#pragma once
// The last response filter: sends the response to the browser.
#include "filters/DesignFilter.h"

class UpPool;

class FilterUp : public DesignFilterRsp {
 public:
  explicit FilterUp(UpPool& pool) : pool_(pool) {}
  void Process(Transaction& transaction, ByteBuffer* input, DesignSlice** output_slot) override;

 private:
  [[maybe_unused]] UpPool& pool_;
};
