#pragma once
#include "platform/Process.h"

namespace kv {

// Ends the process with this id (SIGTERM, then SIGKILL after a grace time). Linux
// cannot give another process the exit code 1: its parent sees it ended by the signal
// (platform/Process.h). False when there is no such process, it may not be ended, or the id does
// not name one process (0 and below, or this process itself).
bool TerminateProcessById(ProcessId pid);

}  // namespace kv
