#pragma once
// The proxy's growable byte buffer: live bytes between a start and an end offset in
// one block of capacity + 1 bytes, always NUL-terminated at the end offset, so that
// the text routines may read it as a C string. The block is taken when the first byte
// is written (a buffer that stays empty costs no memory).
#include <cstdint>
#include <memory>
#include <string_view>

class ByteBuffer {
 public:
  static constexpr uint32_t kInitialCapacity = 0x4000;
  static constexpr uint32_t kMaxCapacity = 0x10000000;

  explicit ByteBuffer(uint32_t capacity = kInitialCapacity);
  ByteBuffer(const ByteBuffer& other);
  ByteBuffer& operator=(const ByteBuffer& other);
  ByteBuffer(ByteBuffer&&) noexcept;
  ByteBuffer& operator=(ByteBuffer&&) noexcept;
  ~ByteBuffer();

  // Makes room for n more bytes after the end; grows to the larger of (live + n) and
  // twice the capacity, never above kMaxCapacity. Returns how many of the n bytes fit
  // (fewer than n only at the cap). grow_limit stops the doubling there (live + n
  // still wins); a buffer at the limit moves its live bytes to the front instead of
  // growing when that makes the room.
  uint32_t Reserve(uint32_t n, uint32_t grow_limit = kMaxCapacity);
  // Appends what fits; returns the count copied.
  uint32_t Append(const void* bytes, uint32_t n);
  uint32_t Append(std::string_view text) {
    return Append(text.data(), static_cast<uint32_t>(text.size() > kMaxCapacity ? kMaxCapacity : text.size()));
  }
  // Copies offsets, capacity and the data.
  void Assign(const ByteBuffer& other);
  // Drops n live bytes from the front.
  void Consume(uint32_t n);
  // Drops n live bytes from the back.
  void DropBack(uint32_t n);
  void Clear();
  // Gives the block back when no byte is live; the capacity stays, and the next write
  // takes a new block.
  void Release();

  // For reading into the buffer: Reserve, write at WritePtr(), then Commit(count).
  char* WritePtr() { return Block() + end_; }
  uint32_t FreeAfterEnd() const { return capacity_ - end_; }
  void Commit(uint32_t n);

  const char* Data() const { return data_ ? data_.get() + start_ : EmptyText(); }
  char* Data() { return data_ ? data_.get() + start_ : EmptyText(); }
  uint32_t Size() const { return end_ - start_; }
  bool Empty() const { return end_ == start_; }
  uint32_t Capacity() const { return capacity_; }
  std::string_view View() const { return {Data(), Size()}; }

 private:
  void MoveToFront();
  // The block, taken now when the buffer has none.
  char* Block();
  // The text of a buffer without a block (always "").
  static char* EmptyText();

  uint32_t start_ = 0;
  uint32_t end_ = 0;
  uint32_t capacity_ = 0;
  std::unique_ptr<char[]> data_;
};
