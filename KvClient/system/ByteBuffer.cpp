/*
 * Keeps the live bytes in one block that is taken only when first needed. Reserve doubles the
 * block or compacts it, and each write advances the end offset and rewrites the NUL after it.
 * Draining the buffer fully resets both offsets to 0, and a move leaves the source with no block
 * and zero capacity.
 */
#include "system/ByteBuffer.h"

#include <algorithm>
#include <cstring>

ByteBuffer::ByteBuffer(uint32_t capacity) : capacity_(std::min(capacity, kMaxCapacity)) {}

char* ByteBuffer::EmptyText() {
  static char empty[1] = {'\0'};
  return empty;
}

char* ByteBuffer::Block() {
  if (!data_) {
    // The extra byte holds the terminator when the buffer is full, so data_[capacity_] is always a
    // valid position.
    data_.reset(new char[uint64_t{capacity_} + 1]);
    data_[0] = '\0';
  }
  return data_.get();
}

ByteBuffer::ByteBuffer(const ByteBuffer& other) { Assign(other); }

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
  if (this != &other) Assign(other);
  return *this;
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : start_(other.start_), end_(other.end_), capacity_(other.capacity_), data_(std::move(other.data_)) {
  other.start_ = other.end_ = other.capacity_ = 0;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    start_ = other.start_;
    end_ = other.end_;
    capacity_ = other.capacity_;
    data_ = std::move(other.data_);
    other.start_ = other.end_ = other.capacity_ = 0;
  }
  return *this;
}

ByteBuffer::~ByteBuffer() = default;

uint32_t ByteBuffer::Reserve(uint32_t n, uint32_t grow_limit) {
  uint32_t free = capacity_ - end_;
  if (free >= n) {
    if (n > 0) Block();
    return n;
  }
  const uint64_t live = Size();
  const uint64_t need = live + n;
  // For example, capacity 16384 with 16000 live and n 1000: need is 17000 and doubling gives
  // 32768, so want is 32768; with grow_limit 16384, want would be 17000.
  uint64_t want = std::max<uint64_t>(need, std::min<uint64_t>(uint64_t{capacity_} * 2, grow_limit));
  want = std::min<uint64_t>(want, kMaxCapacity);
  // When want is not above capacity (the cap or the grow limit is reached), the only room left is
  // the consumed space before start_.
  if (want > capacity_) {
    const auto cap = static_cast<uint32_t>(want);
    std::unique_ptr<char[]> block(new char[uint64_t{cap} + 1]);
    if (live > 0) std::memcpy(block.get(), data_.get() + start_, live);
    block[live] = '\0';
    data_ = std::move(block);
    capacity_ = cap;
    start_ = 0;
    end_ = static_cast<uint32_t>(live);
  } else if (start_ > 0) {
    MoveToFront();
  }
  // At kMaxCapacity this may be less than n, or 0, which callers see as a short write.
  const uint32_t fit = std::min(n, capacity_ - end_);
  if (fit > 0) Block();
  return fit;
}

uint32_t ByteBuffer::Append(const void* bytes, uint32_t n) {
  uint32_t fit = Reserve(n);
  if (fit == 0) return 0;
  std::memcpy(data_.get() + end_, bytes, fit);
  end_ += fit;
  data_[end_] = '\0';
  return fit;
}

void ByteBuffer::Commit(uint32_t n) {
  if (!data_) return;
  end_ += std::min(n, capacity_ - end_);
  data_[end_] = '\0';
}

void ByteBuffer::Assign(const ByteBuffer& other) {
  if (this == &other) return;
  if (!other.data_) {
    data_.reset();
    start_ = end_ = 0;
    capacity_ = other.capacity_;
    return;
  }
  std::unique_ptr<char[]> block(new char[uint64_t{other.capacity_} + 1]);
  // Bytes are copied at the same offsets so start_ and end_ stay valid in the new block; only the
  // live range is copied.
  std::memcpy(block.get() + other.start_, other.data_.get() + other.start_, other.Size());
  block[other.end_] = '\0';
  data_ = std::move(block);
  start_ = other.start_;
  end_ = other.end_;
  capacity_ = other.capacity_;
}

void ByteBuffer::Consume(uint32_t n) {
  if (!data_) return;
  start_ += std::min(n, Size());
  if (start_ == end_) {
    start_ = end_ = 0;
    data_[0] = '\0';
  } else if (start_ > capacity_ / 4) {
    MoveToFront();
  }
}

void ByteBuffer::DropBack(uint32_t n) {
  if (!data_) return;
  end_ -= std::min(n, Size());
  if (start_ == end_) start_ = end_ = 0;
  data_[end_] = '\0';
}

void ByteBuffer::Clear() {
  start_ = end_ = 0;
  if (data_) data_[0] = '\0';
}

void ByteBuffer::Release() {
  if (!Empty()) return;
  data_.reset();
  start_ = end_ = 0;
}

void ByteBuffer::MoveToFront() {
  uint32_t live = Size();
  std::memmove(data_.get(), data_.get() + start_, live);
  start_ = 0;
  end_ = live;
  data_[end_] = '\0';
}
