/*
 * Keeps the socket contexts in a hash map under a reader-writer lock. Lookups share the lock and
 * changes take it whole. Each call returns or takes shared pointers, so a context outlives its
 * removal while a caller still holds it.
 */
#include "CSocketContext.h"

namespace kvlsp {

void CSocketTable::Insert(const SocketContextPtr& context) {
  std::unique_lock<std::shared_mutex> l(lock_);
  contexts_[context->handle] = context;
}

SocketContextPtr CSocketTable::Find(SOCKET handle) const {
  std::shared_lock<std::shared_mutex> l(lock_);
  auto it = contexts_.find(handle);
  return it == contexts_.end() ? nullptr : it->second;
}

SocketContextPtr CSocketTable::FindByLower(SOCKET lower) const {
  std::shared_lock<std::shared_mutex> l(lock_);
  auto it = contexts_.find(lower);  // the usual case: the same descriptor
  if (it != contexts_.end() && it->second->lowerSocket == lower) return it->second;
  // Otherwise every entry is scanned, so a miss costs one pass over the whole table.
  for (const auto& [handle, context] : contexts_) {
    if (context->lowerSocket == lower) return context;
  }
  return nullptr;
}

bool CSocketTable::Remove(const SocketContextPtr& context) {
  std::unique_lock<std::shared_mutex> l(lock_);
  auto it = contexts_.find(context->handle);
  // Comparing the pointer stops a late Remove of a closed socket from erasing a newer context
  // filed under the same reused handle.
  if (it == contexts_.end() || it->second != context) return false;
  contexts_.erase(it);
  return true;
}

std::vector<SocketContextPtr> CSocketTable::TakeAll() {
  std::unique_lock<std::shared_mutex> l(lock_);
  std::vector<SocketContextPtr> all;
  all.reserve(contexts_.size());
  for (auto& [handle, context] : contexts_) all.push_back(std::move(context));
  contexts_.clear();
  return all;
}

size_t CSocketTable::Size() const {
  std::shared_lock<std::shared_mutex> l(lock_);
  return contexts_.size();
}

}  // namespace kvlsp
