/*
 * Success is the platform TerminateProcess call returning zero or false, hence the negation.
 */
#include "common/TerminateProcess.h"

namespace kv {

bool TerminateProcessById(ProcessId pid) { return !TerminateProcess(pid); }

}  // namespace kv
