#pragma once
// The body-slice interface: one stage of a message's body on its way through the
// filters.
#include <cstdint>

#include "system/ByteBuffer.h"

class SliceLast;
class SliceZero;

class DesignSlice {
 public:
  // The slice's data, or null when it holds nothing.
  virtual ByteBuffer* Data() = 0;
  // Bytes not yet consumed.
  virtual bool HasPending() = 0;
  // True when the slice will deliver nothing more.
  virtual bool IsFinished() { return false; }
  // Bytes still to be sent; only the output stage of the writing filters counts them.
  virtual uint64_t PendingBytes() { return 0; }
  // The slice as the receiving stage, or null when it is another kind.
  virtual SliceZero* AsZero() { return nullptr; }
  // The slice as the sending stage, or null when it is another kind.
  virtual SliceLast* AsLast() { return nullptr; }
  virtual ~DesignSlice() = default;
};
