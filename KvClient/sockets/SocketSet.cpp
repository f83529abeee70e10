#include "sockets/SocketSet.h"

#include "sockets/SocketPseudo.h"

int SocketSet::Add(const Socket& socket) {
  if (dynamic_cast<const SocketPseudo*>(&socket) != nullptr) return -1;
  return AddHandle(socket.handle());
}

int SocketSet::AddHandle(int handle) {
  if (handle < 0) return -1;
  auto [it, added] = index_.emplace(handle, handles_.size());
  if (!added) return static_cast<int>(it->second);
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
  auto it = index_.find(handle);
  return it != index_.end() && ready_[it->second];
}
