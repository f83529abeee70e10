#pragma once
// Third request filter: turns a plain download request into the main stream of a
// multi-stream download (its first byte range), and takes the proxy's own ETag tags
// out of a browser's conditional requests.
#include "filters/DesignFilter.h"

class FilterStreams : public DesignFilterReq {
 public:
  // The main stream's own range: bytes 0 to kMainLastByte.
  static constexpr uint32_t kMainLastByte = 0x5FFFF;

  void Process(Transaction& transaction, ByteBuffer* input, DesignSlice** output_slot) override;
  // Whether the request is a download worth several streams.
  static bool IsDownload(const Transaction& transaction);
};
