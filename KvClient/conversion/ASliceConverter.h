#pragma once
// The converter slices: the output stage of the response conversion, which takes an
// accelerator answer apart from its chunked transfer coding and turns its body back
// into what the browser expects. The base keeps three buffers (the output that the
// next filter reads, the clean input without the chunking, and the tail of a cut
// chunk-size line) and the chunk parser; each kind adds its Convert step.
#include <cstdint>
#include <string>

#include "system/ByteBuffer.h"
#include "transaction/DesignSlice.h"

class Msg;

class ASliceConverter : public DesignSlice {
 public:
  static constexpr uint32_t kInitialCapacity = 16384;
  // A chunk-size line (extension included) longer than this is a bad chunk header.
  static constexpr uint32_t kMaxChunkLineBytes = 50;
  // Largest chunk size taken; the body can never grow past the buffer cap anyway.
  static constexpr uint64_t kMaxChunkBytes = ByteBuffer::kMaxCapacity;

  ASliceConverter();
  ~ASliceConverter() override = default;
  ASliceConverter(const ASliceConverter&) = delete;
  ASliceConverter& operator=(const ASliceConverter&) = delete;

  ByteBuffer* Data() override { return &out_; }
  // Bytes to deliver, a conversion under way, or the end of the watched message not yet
  // concluded (so that the filters run once more after the message ended, also when no
  // bytes came with it).
  bool HasPending() override;

  // The message whose body this is (it owns the slice, so it outlives it).
  void WatchMessage(const Msg* message) { message_ = message; }
  // The conversion has seen the end of the message and drawn its conclusion.
  void SetConcluded() { concluded_ = true; }

  // The kind's step over the clean input; message_state is the response's state.
  virtual void Convert(int message_state) = 0;
  // A conversion of the body runs elsewhere: the slice waits for its result (and
  // counts as pending meanwhile).
  virtual bool IsConverting() const { return false; }
  // The browser's answer must wait: its body is converted whole, and until that ended
  // the proxy may still have to answer with an error instead.
  virtual bool HoldsAnswer() const { return false; }
  // The whole body was converted and lies in the output.
  virtual bool Converted() const { return false; }

  // Takes one more piece of the received body, removes the chunked coding and appends
  // the chunk data to the clean input. The result does not depend on how the body is
  // cut into pieces.
  void copyRemoveChunking(const char* data, uint32_t length);
  // The body is not chunked: pieces go to the clean input as they are.
  void SetUnchunked() { chunked_ = false; }
  // Kept here: the browser's header loses "Transfer-Encoding" after the first pass.
  bool IsChunked() const { return chunked_; }

  bool ChunkingDone() const { return done_; }
  bool ChunkingBad() const { return bad_; }
  uint64_t TotalReceived() const { return total_received_; }

  // The conversion of this response failed for good: what the slice holds is dropped
  // and further input is ignored.
  void Fail(const std::string& why);
  bool Failed() const { return failed_; }
  const std::string& FailureReason() const { return failure_; }

  ByteBuffer& Output() { return out_; }
  ByteBuffer& CleanInput() { return clean_; }

 protected:
  // Moves the whole clean input to the output; false (and the slice failed) when the
  // output cannot take it.
  bool MoveCleanToOutput();

  ByteBuffer out_{kInitialCapacity};
  ByteBuffer clean_{kInitialCapacity};

 private:
  bool TakeData(const char*& p, uint32_t& n);
  void ParseSizeLine();

  ByteBuffer line_{kInitialCapacity};  // the chunk-size line read so far
  const Msg* message_ = nullptr;
  bool concluded_ = false;
  bool chunked_ = true;
  bool done_ = false;
  bool bad_ = false;
  bool failed_ = false;
  std::string failure_;
  // Position (in the received body) of the chunk-size line being read; -1 at start.
  int64_t next_header_ = -1;
  uint64_t total_received_ = 0;
  // Data bytes of the current chunk not yet copied, then the CR LF after them.
  uint64_t data_debt_ = 0;
  uint32_t skip_ = 0;
};

// Coding letters other than 'r' and 'i': the clean input goes to the output as it is.
class SliceConverterDummy : public ASliceConverter {
 public:
  void Convert(int message_state) override;
};
