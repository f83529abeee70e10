/*
 * Passes each notice line to the sink the program set atomically, or writes it with a newline to
 * stderr when none is set.
 */
#include "platform/Notice.h"

#include <atomic>
#include <cstdio>

namespace kv {
namespace {
std::atomic<NoticeSink> g_sink{nullptr};
}  // namespace

void SetNoticeSink(NoticeSink sink) { g_sink = sink; }

bool SetNoticeSinkIfUnset(NoticeSink sink) {
  NoticeSink none = nullptr;
  return g_sink.compare_exchange_strong(none, sink);
}

void Notice(const char* line) {
  if (NoticeSink sink = g_sink.load()) {
    sink(line);
  } else {
    std::fprintf(stderr, "%s\n", line);
  }
}

}  // namespace kv
