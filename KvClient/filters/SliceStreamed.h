#pragma once
// Output stages of a multi-stream download. SliceStreamed is the main transaction's
// merged output: the bytes of the main and its dependent range requests, in order,
// for the browser. SliceStreamedDep is a dependent's own (empty) stage: it is finished
// from the start, so that no later filter sends a dependent's bytes anywhere.
#include <cstdint>
#include <string>

#include "system/ByteBuffer.h"
#include "transaction/DesignSlice.h"

class SliceStreamed : public DesignSlice {
 public:
  static constexpr uint32_t kInitialBytes = 16384;

  // The merge state (all positions are byte offsets in the file).
  struct State {
    int64_t current_last = -1;    // last byte delivered into the merged output
    int64_t last_requested = -1;  // last byte any stream asked for
    int main_active = 1;
    int dep_streams = 0;
    struct Error {
      int num = 0;
      int64_t first = 0;
      int64_t last = 0;
      bool pending = false;
    } err;
    bool finished = false;
    bool gap = false;
    // The file as the main's answer described it; every dependent must agree.
    int64_t total = 0;
    std::string etag;
    std::string last_modified;
    // The streams disagreed, or errors ran out: the download ends unfinished.
    bool failed = false;
    // Offset of the first byte waiting in the main's receive buffer.
    int64_t main_next = 0;
  };

  SliceStreamed() : buffer_(kInitialBytes) {}

  ByteBuffer* Data() override { return IsFinished() ? nullptr : &buffer_; }
  bool HasPending() override { return !IsFinished(); }
  bool IsFinished() override { return mss.failed || (mss.finished && buffer_.Empty()); }

  ByteBuffer& buffer() { return buffer_; }
  State mss;

 private:
  ByteBuffer buffer_;
};

class SliceStreamedDep : public DesignSlice {
 public:
  ByteBuffer* Data() override { return nullptr; }
  bool HasPending() override { return false; }
  bool IsFinished() override { return true; }

  // Offset of the first byte waiting in the dependent's receive buffer.
  int64_t next = 0;
};
