#pragma once
// A set of socket handles for Socket::Select, of any size (poll has no limit on
// descriptor numbers or counts).
#include <cstddef>
#include <cstdint>
#include <vector>

class Socket;

class SocketSet {
 public:
  // Adds the socket's handle unless it is a SocketPseudo, has no handle or is already
  // present. Returns its index, or -1 when it was not added.
  int Add(const Socket& socket);
  int AddHandle(int handle);
  void Clear();
  size_t Count() const { return handles_.size(); }
  bool Empty() const { return handles_.empty(); }
  int HandleAt(size_t i) const { return handles_[i]; }

  // After Socket::Select: whether the socket was found ready.
  bool IsReady(const Socket& socket) const;
  bool IsReadyHandle(int handle) const;
  bool IsReadyAt(size_t i) const { return ready_[i]; }
  // Marks a member ready without a Select (its readiness is known otherwise).
  void SetReadyAt(size_t i) { ready_[i] = true; }

 private:
  friend class Socket;
  std::vector<int> handles_;
  std::vector<bool> ready_;
  // By handle: its index + 1, 0 when absent (handles are small descriptor numbers).
  std::vector<uint32_t> index_;
};
