#pragma once
#include "platform/Process.h"

namespace kv {

// Ends the process with this id (SIGTERM, then SIGKILL; see platform/Process.h for the
// exit code). False when there is no such process, it may not be ended, or the id does
// not name one process (0 and below, or this process itself).
bool TerminateProcessById(ProcessId pid);

}  // namespace kv
