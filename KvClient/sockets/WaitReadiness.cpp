/*
 * Records by handle number whether the last wait saw each socket it watched for reading as ready
 * or idle. An error or hang-up counts as ready, so the pass reads the socket and learns of it.
 */
#include "sockets/WaitReadiness.h"

#include <algorithm>

void WaitReadiness::Take(std::span<const kv::net::PollEntry> entries) {
  // Earlier results are wiped so that a handle absent from this wait reads as unknown.
  std::fill(seen_.begin(), seen_.end(), Seen::kUnknown);
  for (const kv::net::PollEntry& e : entries) {
    if (!e.want_read || e.socket < 0) continue;
    const auto h = static_cast<size_t>(e.socket);
    if (h >= seen_.size()) seen_.resize(h + 1, Seen::kUnknown);
    seen_[h] = e.readable || e.failed || e.hung_up ? Seen::kReady : Seen::kIdle;
  }
  known_ = true;
}

void WaitReadiness::Clear() { known_ = false; }

void WaitReadiness::Forget(int handle) {
  if (handle >= 0 && static_cast<size_t>(handle) < seen_.size()) seen_[static_cast<size_t>(handle)] = Seen::kUnknown;
}

WaitReadiness::Seen WaitReadiness::At(int handle) const {
  if (!known_ || handle < 0 || static_cast<size_t>(handle) >= seen_.size()) return Seen::kUnknown;
  return seen_[static_cast<size_t>(handle)];
}
