#pragma once
// Which descriptors are the provider's sockets: two levels, grow-only, atomic entries,
// so that a descriptor that is not a socket of the provider costs one atomic load.
// An entry holds the descriptor the provider registered (duplicates share it) and the
// socket's inode, by which a number reused behind the hooks is told apart. The entry of
// a registered descriptor also counts the program's descriptors that use its socket,
// and marks it hidden when the program closed it while duplicates still use it; those
// two are read and written under the caller's lock.
#include <atomic>
#include <cstdint>

namespace kvws2 {

class DescriptorTable {
 public:
  static constexpr int kChunkBits = 12;
  static constexpr int kChunks = 1024;  // descriptors below 4 Mi
  static constexpr int kLimit = kChunks << kChunkBits;

  // The registered descriptor for `fd`, or -1.
  int Handle(int fd) const {
    if (fd < 0 || fd >= kLimit) return -1;
    Chunk* c = chunks_[fd >> kChunkBits].load(std::memory_order_acquire);
    if (c == nullptr) return -1;
    return c->entries[fd & kMask].handle.load(std::memory_order_acquire) - 1;
  }
  uint64_t Inode(int fd) const {
    Chunk* c = fd >= 0 && fd < kLimit ? chunks_[fd >> kChunkBits].load(std::memory_order_acquire) : nullptr;
    return c ? c->entries[fd & kMask].inode.load(std::memory_order_acquire) : 0;
  }
  // False when the table cannot hold `fd`.
  bool Set(int fd, int handle, uint64_t inode);
  void Clear(int fd);
  // One above the highest descriptor ever set.
  int End() const { return end_.load(std::memory_order_acquire); }

  // The program's descriptors that use registered socket `h` (0 for an unknown one),
  // and whether `h` itself was closed by the program while they still use it.
  int Users(int h) const;
  void SetUsers(int h, int users);
  bool Hidden(int h) const;
  void SetHidden(int h, bool hidden);

 private:
  static constexpr int kMask = (1 << kChunkBits) - 1;
  struct Entry {
    std::atomic<int32_t> handle{0};  // handle + 1; 0: none
    std::atomic<uint64_t> inode{0};
    int32_t users = 0;
    bool hidden = false;
  };
  struct Chunk {
    Entry entries[1 << kChunkBits];
  };
  Entry* At(int fd) const;

  std::atomic<Chunk*> chunks_[kChunks]{};
  std::atomic<int> end_{0};
};

}  // namespace kvws2
