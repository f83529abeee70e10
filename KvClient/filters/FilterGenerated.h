#pragma once
// The third response filter: a stage that does nothing. The answers made by
// FilterGenerator carry their bodies themselves, and the next filter reads the newest
// earlier stage that holds data.
#include "filters/DesignFilter.h"

class FilterGenerated : public DesignFilterRsp {
 public:
  void Process(Transaction&, ByteBuffer*, DesignSlice**) override {}
};
