#pragma once
// What the end-of-pass wait found of the sockets it watched for reading, kept for the
// pass that follows it, so that the pass reads the sockets the wait found ready
// without asking the kernel a second time. A socket the wait did not watch (a
// connection accepted since) counts as unknown and is read on the chance.
#include <cstdint>
#include <span>
#include <vector>

#include "platform/NetSocket.h"

class WaitReadiness {
 public:
  enum class Seen : uint8_t { kUnknown, kIdle, kReady };

  // Takes the wait's results; only the entries watched for reading count.
  void Take(std::span<const kv::net::PollEntry> entries);
  // Nothing known (no wait before this pass, or the pass is over).
  void Clear();
  bool Known() const { return known_; }
  // A handle that now names another socket than the one the wait watched.
  void Forget(int handle);
  Seen At(int handle) const;

 private:
  std::vector<Seen> seen_;  // by handle
  bool known_ = false;
};
