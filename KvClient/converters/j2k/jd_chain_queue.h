#pragma once
// A first-in first-out byte queue in buffers of the code-stream's buffer pool:
// bytes are appended at the tail and consumed from the head, and every buffer
// goes back to the pool as soon as its bytes are read.
#include <cstddef>
#include <cstdint>

#include "KvClient/converters/j2k/jd_buffer_pool.h"

namespace kv {

class jd_chain_queue {
 public:
  explicit jd_chain_queue(jd_buffer_pool* pool) : pool_(pool) {}
  ~jd_chain_queue() { clear(); }
  jd_chain_queue(const jd_chain_queue&) = delete;
  jd_chain_queue& operator=(const jd_chain_queue&) = delete;

  void push(const std::uint8_t* bytes, std::size_t count);
  void push(std::uint8_t byte) { push(&byte, 1); }
  // Copies up to `count` bytes out; returns how many.
  std::size_t pop(std::uint8_t* out, std::size_t count);
  bool pop(std::uint8_t& byte) { return pop(&byte, 1) == 1; }
  std::uint64_t size() const { return size_; }
  // Returns every buffer to the pool.
  void clear();

 private:
  jd_buffer_pool* pool_;
  jd_buffer* head_ = nullptr;
  jd_buffer* tail_ = nullptr;
  int head_pos_ = 0;   // bytes of the head buffer already read
  int tail_used_ = 0;  // bytes of the tail buffer written
  std::uint64_t size_ = 0;
};

}  // namespace kv
