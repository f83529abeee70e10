#pragma once
// The engine-wide activity clock (one per process): when data last moved, whether
// the current pass moved any, and the pause the engine last announced. The socket
// layer marks it on every connect, accept, send and receive that moves data; the
// end-of-pass pause reads it.
#include <cstdint>

class ActivityClock {
 public:
  // Records now as the last activity and marks the pass busy.
  static void Mark();
  static uint64_t LastActivityMs();
  static bool IsBusy();
  static void ClearBusy();
  static int LastSleepMs();
  static void SetLastSleepMs(int ms);
  // Back to the state of a new process, with now as the last activity (engine start).
  static void Reset();
};
