#pragma once
// The add-in's debug trace: lines a developer reads and the user never sees. They go to
// the system log at debug priority; a diagnostics export puts a recording sink in.
#include <cstdarg>

namespace kv::addin {

using TraceSink = void (*)(const char* line);

// printf-style; the text is cut at 1023 bytes.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// nullptr: the system log again.
void SetTraceSink(TraceSink sink);

}  // namespace kv::addin
