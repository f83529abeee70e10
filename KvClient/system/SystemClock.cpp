/*
 * Each call reads the process's current clock anew, so a replaced clock applies at once.
 */
#include "system/SystemClock.h"

#include "platform/Clock.h"

uint64_t TickMs() { return kv::CurrentClock().MonotonicMs(); }

int64_t WallClockMs() { return kv::CurrentClock().CalendarMs(); }
