#pragma once
// The compressed-data buffer pool: every compressed byte the decoder keeps (a
// code-block's bytes, condensed PLT lengths, a tile's packed packet headers) lives
// in chains of small fixed-size buffers drawn from one pool per code-stream. The
// pool grows by chunks of kBuffersPerChunk buffers, recycles buffers through a free
// list and gives memory back only when it is destroyed.
#include <cstddef>
#include <cstdint>

namespace kv {

struct jd_buffer {
  static constexpr int kDataBytes = 28;
  jd_buffer* next;  // next buffer of a chain, or of the free list
  std::uint8_t data[kDataBytes];
};

class jd_buffer_pool {
 public:
  static constexpr int kBuffersPerChunk = 200;

  // A new pool holding one reference.
  static jd_buffer_pool* create();
  jd_buffer_pool(const jd_buffer_pool&) = delete;
  jd_buffer_pool& operator=(const jd_buffer_pool&) = delete;

  void add_ref() { ++references_; }
  // Drops one reference; the last one destroys the pool.
  void release();

  // A buffer with a null link.
  jd_buffer* get();
  // Returns one buffer (null is ignored).
  void put(jd_buffer* buf);
  // Returns a whole chain, following the links.
  void put_chain(jd_buffer* first);

  std::size_t allocated() const { return allocated_; }
  std::size_t in_use() const { return in_use_; }
  std::size_t peak_in_use() const { return peak_; }
  std::size_t cache_limit_bytes() const { return cache_limit_; }
  void set_cache_limit_bytes(std::size_t bytes) { cache_limit_ = bytes; }

 private:
  struct Chunk {
    Chunk* previous;
    jd_buffer buffers[kBuffersPerChunk];
  };

  jd_buffer_pool() = default;
  ~jd_buffer_pool();

  Chunk* chunks_ = nullptr;
  jd_buffer* free_ = nullptr;
  std::size_t allocated_ = 0;
  std::size_t in_use_ = 0;
  std::size_t peak_ = 0;
  std::size_t cache_limit_ = 0;
  int references_ = 1;
};

// Appends bytes to a chain, 28 per buffer, taking buffers from the pool.
class jd_chain_writer {
 public:
  explicit jd_chain_writer(jd_buffer_pool* pool) : pool_(pool) {}
  // Continues a chain whose last buffer holds `used` bytes.
  jd_chain_writer(jd_buffer_pool* pool, jd_buffer* first, jd_buffer* last, int used)
      : pool_(pool), first_(first), last_(last), used_(used) {}

  void put(std::uint8_t byte);
  void write(const std::uint8_t* bytes, std::size_t count);

  jd_buffer* first() const { return first_; }
  jd_buffer* last() const { return last_; }
  int used_in_last() const { return used_; }

 private:
  jd_buffer_pool* pool_;
  jd_buffer* first_ = nullptr;
  jd_buffer* last_ = nullptr;
  int used_ = jd_buffer::kDataBytes;
};

// Reads a chain 28 bytes per buffer. A consuming reader returns each buffer to the
// pool as soon as its bytes are read; the caller must not use the chain afterwards.
class jd_chain_reader {
 public:
  jd_chain_reader(jd_buffer* first, jd_buffer_pool* consume_into = nullptr)
      : current_(first), pool_(consume_into) {}

  // Copies up to count bytes of the chain's first `limit` bytes; returns how many.
  // The chain itself does not know its length: the caller gives it with limit.
  std::size_t read(std::uint8_t* out, std::size_t count);
  void set_limit(std::size_t limit) { left_ = limit; }
  std::size_t left() const { return left_; }
  // The buffer being read (for a consuming reader: the first one not yet returned).
  jd_buffer* current() const { return current_; }

 private:
  jd_buffer* current_;
  jd_buffer_pool* pool_;
  int position_ = 0;
  std::size_t left_ = SIZE_MAX;
};

}  // namespace kv
