#pragma once
// The back-off record of an upstream (the accelerator server, the second upstream
// proxy): counted failures, a growing time-out once they reach the threshold, and
// whether some origin server was reached meanwhile (then the fault is the upstream's,
// and the time-out grows faster).
#include <cstdint>

class UpstreamHealth {
 public:
  static constexpr uint64_t kMaxTimeoutMs = 60ull * 60 * 1000;

  explicit UpstreamHealth(int reliable = 1) { Reset(reliable, 0); }

  // A connection to it succeeded.
  void NoteSuccess(int reliable, uint64_t now);
  // A connection to it failed for a request of this kind and subkind (RequestKind).
  void NoteFailure(int reliable, int kind, int subkind, uint64_t now);
  // A connection to some origin server succeeded.
  void NoteOtherServerReached() { other_server_reached = true; }
  // True while failures are below the threshold, or once the time-out has passed
  // since the last change. Logs "Proxy attempt ..." or "Proxy is bad ..." past it.
  bool IsUsable(uint64_t now) const;

  double failures = 0;
  uint64_t changed = 0;
  uint64_t timeout = 0;
  bool other_server_reached = false;
  int threshold = 2;

 private:
  void Reset(int reliable, uint64_t now);
};
