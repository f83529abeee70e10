#include "Engine/ActivityClock.h"

#include <atomic>

#include "system/SystemClock.h"

namespace {
// Written by the engine thread; atomics only so that helper threads may read them.
std::atomic<uint64_t> g_last_activity{0};
std::atomic<bool> g_busy{false};
std::atomic<int> g_last_sleep{0};
}  // namespace

void ActivityClock::Mark() {
  g_last_activity = TickMs();
  g_busy = true;
}

uint64_t ActivityClock::LastActivityMs() { return g_last_activity; }

bool ActivityClock::IsBusy() { return g_busy; }

void ActivityClock::ClearBusy() { g_busy = false; }

int ActivityClock::LastSleepMs() { return g_last_sleep; }

void ActivityClock::SetLastSleepMs(int ms) { g_last_sleep = ms; }

void ActivityClock::Reset() {
  g_last_activity = TickMs();
  g_busy = false;
  g_last_sleep = 0;
}
