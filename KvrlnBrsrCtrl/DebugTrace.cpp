/*
 * Formats trace lines into a fixed buffer and sends them to the installed sink or, with none
 * installed, to syslog at debug priority.
 */
#include "KvrlnBrsrCtrl/DebugTrace.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>

namespace kv::addin {
namespace {

// Atomic, so SetTraceSink and Trace on different threads do not race on the pointer.
std::atomic<TraceSink> g_sink{nullptr};

}  // namespace

void Trace(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (TraceSink sink = g_sink.load()) {
    sink(text);
  } else {
    syslog(LOG_USER | LOG_DEBUG, "KvrlnBrsrCtrl: %s", text);
  }
}

void SetTraceSink(TraceSink sink) { g_sink.store(sink); }

}  // namespace kv::addin
