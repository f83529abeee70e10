#pragma once
#include <cstdint>

#include "transaction/DesignSlice.h"

// A slice that holds a count of bytes still to send, as the writers' output stage.
class PendingSlice : public DesignSlice {
 public:
  explicit PendingSlice(uint64_t n) : n_(n) {}
  ByteBuffer* Data() override { return nullptr; }
  bool HasPending() override { return n_ > 0; }
  uint64_t PendingBytes() override { return n_; }

 private:
  uint64_t n_;
};
