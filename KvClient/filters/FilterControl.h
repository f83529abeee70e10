#pragma once
// The second request filter: on the first pass over a request header it sets the
// route, the connection mode, the request line form and the load weight. Requests to
// open a tunnel (CONNECT) are refused here with 501 and closed.
#include "filters/DesignFilter.h"

class UpstreamPool;

class FilterControl : public DesignFilterReq {
 public:
  explicit FilterControl(UpstreamPool& pool) : pool_(pool) {}
  void Process(Transaction& transaction, ByteBuffer* input, DesignSlice** output_slot) override;

 private:
  void Refuse(Transaction& transaction);

  [[maybe_unused]] UpstreamPool& pool_;
};
