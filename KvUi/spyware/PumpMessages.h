#pragma once

namespace kv {

// Runs the events waiting on the calling thread's queue and returns when it is empty;
// long operations of the pages call it to keep the window alive.
void PumpMessages();

}  // namespace kv
