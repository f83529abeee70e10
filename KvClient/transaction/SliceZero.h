#pragma once
// The receive slice (stage 0 of every received message): the bytes as they came from
// the socket, header included until the header is found, and the walk over a chunked
// body that tells where the body ends.
//
// The current buffer is what the filters read and consume from the front; the
// held-back buffer keeps the tail of a cut chunk-size line away from them until the
// next read puts it back (RestoreHeldBack). Positions are counted in the received
// stream from the message's first byte, header included.
#include <cstdint>
#include <memory>
#include <string>

#include "system/ByteBuffer.h"
#include "transaction/ChunkWalker.h"
#include "transaction/DesignSlice.h"

class HttpHeader;

class SliceZero : public DesignSlice {
 public:
  // ChunksUpdate results besides a length.
  static constexpr int64_t kChunksNeedMore = -2;
  static constexpr int64_t kChunksBad = -1;

  SliceZero();
  SliceZero(const SliceZero& other);
  SliceZero& operator=(const SliceZero&) = delete;
  SliceZero* AsZero() override { return this; }
  ~SliceZero() override;

  ByteBuffer* Data() override { return &current_; }
  bool HasPending() override { return !current_.Empty() || !held_back_.Empty(); }

  ByteBuffer& Current() { return current_; }
  ByteBuffer& HeldBack() { return held_back_; }
  // Appends received bytes and counts them; returns the count taken (fewer only when
  // the buffer is at its cap).
  uint32_t AppendReceived(const void* bytes, uint32_t n);
  // After a read into Current() (Reserve, write at WritePtr, Commit): counts them.
  void CountReceived(uint32_t n) { received_ += n; }
  // Moves the held-back bytes back behind the current ones (before the next read).
  void RestoreHeldBack();
  // Forgets an interim answer's header that was consumed from the front (the message
  // starts again behind it).
  void DropConsumedHeader(uint64_t n) { received_ = n < received_ ? received_ - n : 0; }
  // Forgets the last n bytes received (bytes behind the end of the message).
  void DropReceivedTail(uint32_t n);
  // Bytes received for this message, header included.
  uint64_t Received() const { return received_; }

  // Walks the chunked body that follows a header of header.HeaderLength() bytes.
  // Returns the body length (from the end of the header through the end of the
  // trailer) once the last chunk and the trailer are complete, kChunksNeedMore while
  // bytes are missing, kChunksBad for a malformed body (for good). accelerator: the
  // response came from the accelerator server, whose last chunk carries its sizes.
  // move_tail: a cut chunk-size line is moved to the held-back buffer.
  int64_t ChunksUpdate(const HttpHeader& header, bool accelerator, bool move_tail, const std::string& log_id);

  // State of the walk.
  int64_t ChunkPosition() const { return chunk_position_; }
  bool LastChunkSeen() const { return last_chunk_; }
  bool BadChunk() const { return bad_chunk_; }
  // The accelerator's sizes from the last chunk ("in" compressed, "out" original), or
  // ChunkWalker::kUnknownSize.
  int64_t InSize() const { return in_size_; }
  int64_t OutSize() const { return out_size_; }
  bool HasAcceleratorSizes() const { return in_size_ > 0 && out_size_ > 0; }

 private:
  ByteBuffer current_;
  ByteBuffer held_back_;
  uint64_t received_ = 0;
  // Position of the next byte the walk has not examined; -1 until the walk starts.
  int64_t chunk_position_ = -1;
  bool last_chunk_ = false;
  bool bad_chunk_ = false;
  int64_t in_size_ = ChunkWalker::kUnknownSize;
  int64_t out_size_ = ChunkWalker::kUnknownSize;
  int64_t result_ = kChunksNeedMore;
  std::unique_ptr<ChunkWalker> walker_;
};
