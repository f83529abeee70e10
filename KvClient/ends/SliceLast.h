#pragma once
// The output stage of the writing filters: the message header text still to be sent,
// and the count already sent. Body bytes go straight from the filter's input to the
// socket (the first of them in the header's send), so that a message never holds more
// than its receive cap waiting to be sent.
#include <cstdint>
#include <string_view>

#include "system/ByteBuffer.h"
#include "transaction/DesignSlice.h"

class SliceLast : public DesignSlice {
 public:
  // The header waits in a block of its own size.
  explicit SliceLast(std::string_view header_text);

  // Never read by a filter.
  ByteBuffer* Data() override { return nullptr; }
  bool HasPending() override { return !buffer_.Empty(); }
  uint64_t PendingBytes() override { return buffer_.Size(); }
  SliceLast* AsLast() override { return this; }

  ByteBuffer& buffer() { return buffer_; }
  bool header_started = false;
  uint64_t sent = 0;

 private:
  ByteBuffer buffer_;
};
