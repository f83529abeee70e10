/*
 * Keeps the descriptor table's chunks, made on first use: Set makes a descriptor's chunk and
 * publishes its entry, Clear zeroes an entry, and the Users and Hidden accessors reach entries
 * through At, which gives null or 0/false when the chunk was never made.
 */
#include "DescriptorTable.h"

#include <stdlib.h>

#include <new>

namespace kvws2 {

bool DescriptorTable::Set(int fd, int handle, uint64_t inode) {
  if (fd < 0 || fd >= kLimit) return false;
  // For example, fd 5000 lands in chunk 1 at entry 904.
  auto& slot = chunks_[fd >> kChunkBits];
  Chunk* c = slot.load(std::memory_order_acquire);
  if (c == nullptr) {
    // malloc, not new: this library runs without the C++ runtime.
    void* memory = ::malloc(sizeof(Chunk));
    if (memory == nullptr) return false;
    Chunk* fresh = new (memory) Chunk();
    // When two threads race on an empty slot, the loser frees its own chunk and uses the winner's,
    // which the failed exchange loaded into c.
    if (slot.compare_exchange_strong(c, fresh, std::memory_order_acq_rel)) {
      c = fresh;
    } else {
      fresh->~Chunk();  // another thread made it
      ::free(memory);
    }
  }
  Entry& e = c->entries[fd & kMask];
  e.inode.store(inode, std::memory_order_release);
  // Stored as handle + 1, so that 0 means no entry; descriptor 0 registered as itself stores 1.
  e.handle.store(handle + 1, std::memory_order_release);
  int end = end_.load(std::memory_order_relaxed);
  // end_ only grows; for fd 7 with end_ 3 it becomes 8.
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

DescriptorTable::Entry* DescriptorTable::At(int fd) const {
  if (fd < 0 || fd >= kLimit) return nullptr;
  Chunk* c = chunks_[fd >> kChunkBits].load(std::memory_order_acquire);
  return c ? &c->entries[fd & kMask] : nullptr;
}

int DescriptorTable::Users(int h) const {
  const Entry* e = At(h);
  return e ? e->users : 0;
}

void DescriptorTable::SetUsers(int h, int users) {
  if (Entry* e = At(h)) e->users = users;
}

bool DescriptorTable::Hidden(int h) const {
  const Entry* e = At(h);
  return e && e->hidden;
}

void DescriptorTable::SetHidden(int h, bool hidden) {
  if (Entry* e = At(h)) e->hidden = hidden;
}

}  // namespace kvws2
