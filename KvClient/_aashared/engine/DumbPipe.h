#pragma once
// One direction of a pass-through connection: pipe 1 carries the program's bytes to
// the destination, pipe 2 the destination's bytes back. Bytes read from the source
// socket wait in the incoming buffer, are coded into the outgoing buffer (copied,
// deflated or inflated, each piece ending in a sync flush) and sent to the target.
// Pipe 1 holds a deflater, pipe 2 an inflater.
#include <zlib.h>

#include <cstdint>

#include "system/ByteBuffer.h"

class SocketPipeline;

class DumbPipe {
 public:
  // Each buffer starts with this many bytes.
  static constexpr uint32_t kBufferBytes = 0x4000;
  // Reading stops while this many bytes wait in the two buffers together.
  static constexpr uint32_t kMaxBytes = 0x80000;
  // Bytes made room for before each receive.
  static constexpr uint32_t kReadPortion = 0x4000;
  // Most bytes given to one send.
  static constexpr uint32_t kSendPiece = 0x4000;
  // Exactly one or two full TCP segments of input are deflated only after this pause,
  // in case more follows at once.
  static constexpr uint32_t kOneSegment = 1460;
  static constexpr uint32_t kTwoSegments = 2920;
  static constexpr uint64_t kDeflateDelayMs = 20;
  // The deflater: level 6, window bits 15, memory level 8, default strategy.
  static constexpr int kDeflateLevel = 6;
  static constexpr int kWindowBits = 15;
  static constexpr int kMemoryLevel = 8;
  // Inflated portions that consumed more than this are logged.
  static constexpr uint32_t kLoggedInflateBytes = 511;

  enum class Coding { kCopy, kDeflate, kInflate };

  // direction 1 (deflater) or 2 (inflater); serial names the connection in the log.
  DumbPipe(int direction, int serial);
  ~DumbPipe();
  DumbPipe(const DumbPipe&) = delete;
  DumbPipe& operator=(const DumbPipe&) = delete;

  // The coding of this pipe under a protocol: pipe 1 deflates under 2 and 4, pipe 2
  // inflates under 2 and 3; everything else is copied.
  Coding CodingFor(int protocol) const;

  // Receives from the source while it is connected, readable, and the pipe is not
  // full. A receive error sets the source's state 4, the end of its stream state 3.
  void ReadNewData(SocketPipeline& source);
  // Codes what waits (when the target can take bytes) and sends the outgoing bytes
  // while the target takes them. A failed send marks the target as lost.
  // source_closed: no more input will come, so nothing is held back.
  void WriteData(SocketPipeline& target, Coding coding, bool source_closed);
  // Moves the incoming bytes to the outgoing buffer by the coding.
  void Transform(Coding coding, bool source_closed);

  ByteBuffer& in() { return in_; }
  ByteBuffer& out() { return out_; }
  uint32_t Size() const { return in_.Size() + out_.Size(); }
  bool IsEmpty() const { return Size() == 0; }
  // Nothing left that could still be sent: no outgoing bytes, and the incoming ones
  // (if any) can never be coded (a failed stream, an unfinished compressed piece).
  bool IsDrained() const { return out_.Empty() && (in_.Empty() || failed_ || starved_); }
  bool IsFull() const { return Size() >= kMaxBytes; }
  // The incoming stream could not be coded (an inflate error): nothing more is read
  // or coded; what was already coded is still sent.
  bool HasFailed() const { return failed_; }
  // A send to the target failed: nothing more can reach it.
  bool HasLostTarget() const { return target_lost_; }
  // True when the next write would send something now: outgoing bytes, or incoming
  // bytes that are neither held back by the deflate delay nor an unfinished piece of
  // the inflater's stream.
  bool HasWork() const;
  // The deflate delay is running.
  bool IsDelayed() const { return delayed_; }
  int direction() const { return direction_; }

 private:
  void Copy();
  void Deflate(bool source_closed);
  void Inflate();
  void Fail(const char* what, int code);

  int direction_;
  int serial_;
  ByteBuffer in_;
  ByteBuffer out_;
  z_stream zs_{};
  bool zs_ready_ = false;
  bool stream_ended_ = false;
  // The inflater wants more input before it can give more.
  bool starved_ = false;
  bool failed_ = false;
  bool target_lost_ = false;
  bool delayed_ = false;
  // Tick at which the deflate delay started.
  uint64_t delay_start_ = 0;
};
