#pragma once
// The fourth response filter: makes the response header fit for the browser, once,
// on the first pass over it. The browser connection is never kept alive.
#include "filters/DesignFilter.h"

class FilterComplement : public DesignFilterRsp {
 public:
  void Process(Transaction& transaction, ByteBuffer* input, DesignSlice** output_slot) override;
};
