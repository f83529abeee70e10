#pragma once
// The browser-side pool: takes the browser connections of finished transactions and
// closes them. A connection that is still sound is closed gracefully: its sending side
// is shut, what the browser still sends is read and dropped until it closes too (or a
// short while passed), and only then is it closed, so that no reset can cut the tail
// of an answer the browser has not read yet. A failed connection is reset at once.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/NetSocket.h"
#include "transaction/DesignSocketPool.h"

class SocketPipeline;

class UpPool : public DesignSocketPool {
 public:
  // Longest wait for the browser to close after our side was shut.
  static constexpr uint64_t kLingerMs = 2000;
  // Most connections lingering at once; past it the oldest is closed.
  static constexpr size_t kMaxLingering = 512;

  UpPool() = default;
  ~UpPool() override;

  // hard: the transaction may not keep the connection (it never does: the browser
  // connection is not kept alive). A sound connection still lingers gracefully.
  void Release(SocketPipeline* socket, bool hard) override;
  // Reads and drops what lingering connections send; closes those that closed or
  // waited long enough.
  void Service();
  void AddWaits(std::vector<kv::net::PollEntry>& entries) const;
  size_t LingeringCount() const { return lingering_.size(); }
  // Browser connections open ("upper").
  int upper = 0;

 private:
  struct Lingering {
    std::unique_ptr<SocketPipeline> socket;
    uint64_t since = 0;
  };
  std::vector<Lingering> lingering_;
};
