#pragma once
// The proxy's two time sources: the millisecond tick (monotone, for intervals and
// ages) and the wall clock (for the log's time stamps). Everything in the proxy that
// needs the time asks these two functions, so that they can be pointed at another
// clock in one place.
#include <cstdint>

// Milliseconds of a monotone clock.
uint64_t TickMs();

// Milliseconds since 1970-01-01 UTC.
int64_t WallClockMs();
