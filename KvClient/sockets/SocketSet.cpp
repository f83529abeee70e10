/*
 * Keeps handles in the order they were added, with a ready flag for each one. A table indexed by
 * handle number holds each handle's position + 1, so lookups and duplicate checks take constant
 * time.
 */
#include "sockets/SocketSet.h"

#include "sockets/Socket.h"

int SocketSet::Add(const Socket& socket) {
  if (socket.IsPseudo()) return -1;
  return AddHandle(socket.handle());
}

int SocketSet::AddHandle(int handle) {
  if (handle < 0) return -1;
  const auto h = static_cast<size_t>(handle);
  if (h >= index_.size()) index_.resize(h + 1, 0);
  // A duplicate gets its first index back; for example, handle 5 stored at position 2 has
  // index_[5] == 3, so 2 is returned.
  if (index_[h] != 0) return static_cast<int>(index_[h] - 1);
  index_[h] = static_cast<uint32_t>(handles_.size() + 1);
  handles_.push_back(handle);
  ready_.push_back(false);
  return static_cast<int>(handles_.size() - 1);
}

void SocketSet::Clear() {
  handles_.clear();
  ready_.clear();
  index_.clear();
}

bool SocketSet::IsReady(const Socket& socket) const { return IsReadyHandle(socket.handle()); }

bool SocketSet::IsReadyHandle(int handle) const {
  if (handle < 0 || static_cast<size_t>(handle) >= index_.size()) return false;
  const uint32_t at = index_[static_cast<size_t>(handle)];
  return at != 0 && ready_[at - 1];
}
