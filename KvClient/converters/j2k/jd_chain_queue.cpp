/*
 * Implements the queue as a linked chain of pool buffers with read and write positions. push fills
 * the tail and takes a new buffer when it is full. pop drains the head, and each emptied buffer
 * goes back to the pool.
 */
#include "KvClient/converters/j2k/jd_chain_queue.h"

#include <algorithm>
#include <cstring>

namespace kv {

void jd_chain_queue::push(const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    if (!tail_ || tail_used_ == jd_buffer::kDataBytes) {
      jd_buffer* buf = pool_->get();
      if (tail_)
        tail_->next = buf;
      else
        head_ = buf;
      tail_ = buf;
      tail_used_ = 0;
    }
    const std::size_t n = std::min<std::size_t>(count, jd_buffer::kDataBytes - tail_used_);
    std::memcpy(tail_->data + tail_used_, bytes, n);
    tail_used_ += static_cast<int>(n);
    bytes += n;
    count -= n;
    size_ += n;
  }
}

std::size_t jd_chain_queue::pop(std::uint8_t* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count && size_ > 0) {
    // Only the tail buffer can be partly filled; every earlier one holds all 28 bytes.
    const int limit = (head_ == tail_) ? tail_used_ : jd_buffer::kDataBytes;
    const std::size_t n = std::min<std::size_t>(count - done, static_cast<std::size_t>(limit - head_pos_));
    std::memcpy(out + done, head_->data + head_pos_, n);
    head_pos_ += static_cast<int>(n);
    done += n;
    size_ -= n;
    if (head_pos_ == limit) {
      jd_buffer* next = head_->next;
      if (head_ == tail_) {
        // Empty: the tail goes too, and the next push starts afresh.
        tail_ = nullptr;
        tail_used_ = 0;
        next = nullptr;
      }
      pool_->put(head_);
      head_ = next;
      head_pos_ = 0;
    }
  }
  return done;
}

void jd_chain_queue::clear() {
  while (head_) {
    // The loop stops at the tail rather than following its link, so nothing past the queue's last
    // buffer is returned.
    jd_buffer* next = (head_ == tail_) ? nullptr : head_->next;
    pool_->put(head_);
    head_ = next;
  }
  tail_ = nullptr;
  head_pos_ = tail_used_ = 0;
  size_ = 0;
}

}  // namespace kv
