/*
 * Implements the pool's free list and its growth by chunks, and the chain writer and reader that
 * fill and drain buffer chains. get pops the free list, adding a chunk when the list is empty, and
 * put pushes a buffer back. Chunks are freed only by the destructor, which runs on the last
 * release. The writer appends through get, and a consuming reader hands buffers back through put
 * as it passes them.
 */
#include "KvClient/converters/j2k/jd_buffer_pool.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "KvClient/converters/j2k/jd_messages.h"

namespace kv {

jd_buffer_pool* jd_buffer_pool::create() { return new jd_buffer_pool(); }

void jd_buffer_pool::release() {
  // The pool deletes itself, so no pointer to it may be used after the last release.
  if (--references_ == 0) delete this;
}

jd_buffer_pool::~jd_buffer_pool() {
  if (in_use_ != 0) {
    // Runs on clean-up paths too: the warning must never throw out of here.
    jd_warning_report w(jd_cleanup);
    w << "The compressed data buffer server is being destroyed before all allocated "
         "buffers have been returned.  The problem is most likely connected with a bug in "
         "the code-block destruction code.";
  }
  // Chunks are linked newest first through previous. Every chunk is freed, including any buffers
  // still handed out.
  while (chunks_) {
    Chunk* previous = chunks_->previous;
    delete chunks_;
    chunks_ = previous;
  }
}

jd_buffer* jd_buffer_pool::get() {
  if (!free_) {
    Chunk* chunk = new Chunk;  // std::bad_alloc reaches the caller's clean-up
    chunk->previous = chunks_;
    chunks_ = chunk;
    // The new chunk's buffers are threaded into the free list in order.
    for (int i = 0; i < kBuffersPerChunk - 1; ++i) chunk->buffers[i].next = &chunk->buffers[i + 1];
    chunk->buffers[kBuffersPerChunk - 1].next = nullptr;
    free_ = &chunk->buffers[0];
    allocated_ += kBuffersPerChunk;
  }
  jd_buffer* buf = free_;
  free_ = buf->next;
  buf->next = nullptr;
  // in_use_ counts buffers handed out and not yet put back; peak_ is its highest value.
  peak_ = std::max(peak_, ++in_use_);
  return buf;
}

void jd_buffer_pool::put(jd_buffer* buf) {
  if (!buf) return;
  buf->next = free_;
  free_ = buf;
  --in_use_;
}

void jd_buffer_pool::put_chain(jd_buffer* first) {
  while (first) {
    // The link is read before put, because put overwrites it with the free list.
    jd_buffer* next = first->next;
    put(first);
    first = next;
  }
}

void jd_chain_writer::put(std::uint8_t byte) {
  // used_ starts at kDataBytes, so the first byte fetches the first buffer and sets first_.
  if (used_ == jd_buffer::kDataBytes) {
    jd_buffer* buf = pool_->get();
    if (last_) {
      last_->next = buf;
    } else {
      first_ = buf;
    }
    last_ = buf;
    used_ = 0;
  }
  last_->data[used_++] = byte;
}

void jd_chain_writer::write(const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    if (used_ == jd_buffer::kDataBytes) {
      // A full or absent last buffer is handled by put, which fetches a new one. The loop then
      // copies whole runs.
      put(*bytes++);
      --count;
      continue;
    }
    const std::size_t n = std::min<std::size_t>(count, jd_buffer::kDataBytes - used_);
    std::memcpy(last_->data + used_, bytes, n);
    used_ += static_cast<int>(n);
    bytes += n;
    count -= n;
  }
}

std::size_t jd_chain_reader::read(std::uint8_t* out, std::size_t count) {
  std::size_t done = 0;
  // left_ caps the total bytes read over all calls, since the chain does not know its own length.
  count = std::min(count, left_);
  while (done < count && current_) {
    if (position_ == jd_buffer::kDataBytes) {
      jd_buffer* next = current_->next;
      if (pool_) pool_->put(current_);
      current_ = next;
      position_ = 0;
      continue;
    }
    const std::size_t n = std::min<std::size_t>(count - done, jd_buffer::kDataBytes - position_);
    std::memcpy(out + done, current_->data + position_, n);
    position_ += static_cast<int>(n);
    done += n;
  }
  // A consuming reader gives a buffer back as soon as its last byte is read.
  if (pool_ && current_ && position_ == jd_buffer::kDataBytes) {
    jd_buffer* next = current_->next;
    pool_->put(current_);
    current_ = next;
    position_ = 0;
  }
  left_ -= done;
  return done;
}

}  // namespace kv
