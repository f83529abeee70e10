/*
 * Receives socket bytes into the current buffer and counts them in received_. It walks a chunked
 * body in steps through a ChunkWalker that resumes at chunk_position_. Each ChunksUpdate call
 * feeds the walker the bytes behind the last examined position, first from the current buffer and
 * then from the held-back one, which follows it in the stream. A finished walk keeps its length
 * and a bad one stays bad. With move_tail, a chunk-size line cut at the end of the data moves into
 * the held-back buffer, and RestoreHeldBack returns it before the next read.
 */
#include "transaction/SliceZero.h"

#include <algorithm>

#include "http/HttpHeader.h"
#include "system/Log.h"

SliceZero::SliceZero() = default;

// The walker is deep-copied so the copy can continue the walk on its own; the DesignSlice base is
// default-constructed, not copied.
SliceZero::SliceZero(const SliceZero& other)
    : DesignSlice(),
      current_(other.current_),
      held_back_(other.held_back_),
      received_(other.received_),
      chunk_position_(other.chunk_position_),
      last_chunk_(other.last_chunk_),
      bad_chunk_(other.bad_chunk_),
      in_size_(other.in_size_),
      out_size_(other.out_size_),
      result_(other.result_),
      walker_(other.walker_ ? std::make_unique<ChunkWalker>(*other.walker_) : nullptr) {}

SliceZero::~SliceZero() = default;

uint32_t SliceZero::AppendReceived(const void* bytes, uint32_t n) {
  // Only the bytes the buffer actually took are counted, so received_ stays equal to the stream
  // length.
  uint32_t taken = current_.Append(bytes, n);
  received_ += taken;
  return taken;
}

void SliceZero::RestoreHeldBack() {
  if (held_back_.Empty()) return;
  // Held-back bytes lie behind the current ones in the stream, so appending restores stream order;
  // received_ is not changed because they were counted when read.
  current_.Append(held_back_.Data(), held_back_.Size());
  held_back_.Clear();
}

int64_t SliceZero::ChunksUpdate(const HttpHeader& header, bool accelerator, bool move_tail,
                                const std::string& log_id) {
  Log& log = Log::Get();
  // A walk that has seen its last chunk returns the stored length without walking again.
  if (last_chunk_) return result_;
  if (bad_chunk_) return kChunksBad;
  if (received_ == 0) return kChunksNeedMore;
  const uint64_t header_length = header.HeaderLength();
  // The first call starts the walk at the first byte behind the header.
  if (chunk_position_ < 0) {
    chunk_position_ = static_cast<int64_t>(header_length);
    walker_ = std::make_unique<ChunkWalker>(accelerator, log_id, header_length);
  }
  // Nothing new has arrived since the last examined position.
  if (static_cast<uint64_t>(chunk_position_) >= received_) return kChunksNeedMore;

  const uint64_t mark = static_cast<uint64_t>(chunk_position_);
  const uint64_t buffered = static_cast<uint64_t>(held_back_.Size()) + current_.Size();
  // The current buffer's first byte in the received stream.
  const uint64_t front = buffered <= received_ ? received_ - buffered : 0;
  if (buffered > received_ || mark < front) {
    // Bytes left the buffer before the walk saw them: the end of the body cannot be
    // known any more.
    log.Assume(false, "SliceZero", __LINE__);
    bad_chunk_ = true;
    return kChunksBad;
  }
  std::string_view cur = current_.View();
  std::string_view held = held_back_.View();
  uint64_t skip = mark - front;
  if (skip < cur.size()) {
    walker_->Feed(cur.substr(static_cast<size_t>(skip)));
    skip = 0;
  } else {
    skip -= cur.size();
  }
  if (walker_->status() == ChunkWalker::Status::kNeedMore && skip < held.size()) {
    walker_->Feed(held.substr(static_cast<size_t>(skip)));
  }
  // Examined counts from the first body byte, so the position is recomputed as an absolute offset
  // and is not advanced by the fed size.
  chunk_position_ = static_cast<int64_t>(header_length + walker_->Examined());

  switch (walker_->status()) {
    case ChunkWalker::Status::kDone: {
      last_chunk_ = true;
      result_ = static_cast<int64_t>(walker_->Examined());
      if (accelerator) {
        in_size_ = walker_->InSize();
        out_size_ = walker_->OutSize();
        // Both sizes must be positive; otherwise both are reset to unknown, so HasAcceleratorSizes
        // turns false.
        if (in_size_ <= 0 || out_size_ <= 0) {
          log.Print(0, "is$ue: ChunksUpdate(%s) can not read 'in' or 'out' value\n", log_id.c_str());
          in_size_ = out_size_ = ChunkWalker::kUnknownSize;
        }
        // The ratio falls back to 1.0 unless out is positive, so the division is never by zero or
        // a negative value.
        double ratio = out_size_ > 0 ? static_cast<double>(in_size_) / static_cast<double>(out_size_) : 1.0;
        log.Print(68, "(%s) Compression: dummy=%d in=%u out=%u  ratio=%4.2f  encoding=%d\n", log_id.c_str(), 0,
                  static_cast<unsigned>(in_size_), static_cast<unsigned>(out_size_), ratio, header.PsCoding());
        if (header.HasField("Content-Type")) {
          log.Print(68, "type=%s\n", header.GetField("Content-Type").c_str());
        }
      }
      log.Print(69, "ChunksUpdate(%s): last chunk, skip=%lld mark=%lld received=%lld\n", log_id.c_str(),
                static_cast<long long>(walker_->Examined()), static_cast<long long>(chunk_position_),
                static_cast<long long>(received_));
      return result_;
    }
    case ChunkWalker::Status::kBad:
      bad_chunk_ = true;
      log.Print(68, "ChunksUpdate(%s): bad chunk header: mark=%lld received=%lld res=%d\n", log_id.c_str(),
                static_cast<long long>(chunk_position_), static_cast<long long>(received_), -1);
      log.Print(68, "ChunksUpdate(%s): %s\n", log_id.c_str(), walker_->Error().c_str());
      return kChunksBad;
    case ChunkWalker::Status::kNeedMore:
      break;
  }
  int64_t partial = walker_->PartialLineStart();
  // The offset is relative to the body start; line_at makes it absolute, like the buffer fronts.
  if (partial >= 0) {
    const uint64_t line_at = header_length + static_cast<uint64_t>(partial);
    log.Print(69, "ChunksUpdate(%s): cut chunk header: mark=%lld received=%lld res=%d\n", log_id.c_str(),
              static_cast<long long>(line_at), static_cast<long long>(received_), 0);
    const uint64_t cur_front = received_ - held_back_.Size() - current_.Size();
    // A cut line that begins inside the held-back buffer is already held back, so nothing moves.
    if (move_tail && line_at < cur_front + current_.Size()) {
      // Example: cur_front 680, current size 300, line_at 970 give from 290 and tail 10. Those 10
      // bytes go ahead of the older held-back bytes, and current keeps 290.
      uint64_t from = std::max(line_at, cur_front) - cur_front;
      uint32_t tail = current_.Size() - static_cast<uint32_t>(from);
      ByteBuffer moved;
      moved.Append(current_.Data() + from, tail);
      moved.Append(held_back_.Data(), held_back_.Size());
      held_back_ = std::move(moved);
      // Drop the tail from the current buffer: keep its first `from` bytes.
      ByteBuffer kept;
      kept.Append(current_.Data(), static_cast<uint32_t>(from));
      current_ = std::move(kept);
    }
  }
  return kChunksNeedMore;
}

void SliceZero::DropReceivedTail(uint32_t n) {
  // n is capped at the current buffer's size, and received_ is clamped at zero.
  n = std::min(n, current_.Size());
  current_.DropBack(n);
  received_ = n < received_ ? received_ - n : 0;
}
