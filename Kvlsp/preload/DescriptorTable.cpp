#include "DescriptorTable.h"

#include <new>

namespace kvws2 {

bool DescriptorTable::Set(int fd, int handle, uint64_t inode) {
  if (fd < 0 || fd >= kLimit) return false;
  auto& slot = chunks_[fd >> kChunkBits];
  Chunk* c = slot.load(std::memory_order_acquire);
  if (c == nullptr) {
    Chunk* fresh = new (std::nothrow) Chunk();
    if (fresh == nullptr) return false;
    if (slot.compare_exchange_strong(c, fresh, std::memory_order_acq_rel)) {
      c = fresh;
    } else {
      delete fresh;  // another thread made it
    }
  }
  Entry& e = c->entries[fd & kMask];
  e.inode.store(inode, std::memory_order_release);
  e.handle.store(handle + 1, std::memory_order_release);
  int end = end_.load(std::memory_order_relaxed);
  while (end <= fd && !end_.compare_exchange_weak(end, fd + 1, std::memory_order_acq_rel)) {
  }
  return true;
}

void DescriptorTable::Clear(int fd) {
  if (fd < 0 || fd >= kLimit) return;
  Chunk* c = chunks_[fd >> kChunkBits].load(std::memory_order_acquire);
  if (c == nullptr) return;
  c->entries[fd & kMask].handle.store(0, std::memory_order_release);
  c->entries[fd & kMask].inode.store(0, std::memory_order_release);
}

}  // namespace kvws2
