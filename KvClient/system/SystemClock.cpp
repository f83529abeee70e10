#include "system/SystemClock.h"

#include "platform/Clock.h"

// Both go through the process's clock, so that a test's manual clock moves the proxy.
uint64_t TickMs() { return kv::MonotonicMs(); }

int64_t WallClockMs() { return kv::CalendarNowMs(); }
