#pragma once
// The proxy's two time sources, read from the process's clock (platform/Clock.h, which
// tests replace): the millisecond tick (monotone, for intervals and ages) and the wall
// clock (for the log's time stamps).
#include <cstdint>

// Milliseconds of a monotone clock.
uint64_t TickMs();

// Milliseconds since 1970-01-01 UTC.
int64_t WallClockMs();
