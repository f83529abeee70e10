#pragma once
// One-line notices of the stand-ins that belong in the running program's log (for
// example that the registry runs without a machine-wide install). They go to stderr
// until the program hands over its log.
#include "platform/Export.h"

namespace kv {

using NoticeSink = void (*)(const char* line);

// The program's log; null goes back to stderr.
KV_PLATFORM_API void SetNoticeSink(NoticeSink sink);
// Sets `sink` only while the program has none of its own; false when it had one.
KV_PLATFORM_API bool SetNoticeSinkIfUnset(NoticeSink sink);
KV_PLATFORM_API void Notice(const char* line);

}  // namespace kv
