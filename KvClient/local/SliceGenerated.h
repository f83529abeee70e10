#pragma once
// The slices of an answer made in the proxy: SliceGenerated holds the body of the
// generated response; SliceGenerator marks the request's output stage as answered,
// so the later request filters find no input and the request is never sent.
#include <string_view>

#include "system/ByteBuffer.h"
#include "transaction/DesignSlice.h"

class SliceGenerated : public DesignSlice {
 public:
  static constexpr uint32_t kInitialCapacity = 16384;

  SliceGenerated() = default;
  explicit SliceGenerated(std::string_view body) { buffer_.Append(body); }

  ByteBuffer* Data() override { return &buffer_; }
  bool HasPending() override { return !buffer_.Empty(); }

 private:
  ByteBuffer buffer_{kInitialCapacity};
};

class SliceGenerator : public DesignSlice {
 public:
  ByteBuffer* Data() override { return nullptr; }
  bool HasPending() override { return false; }
  bool IsFinished() override { return true; }
};
