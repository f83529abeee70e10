/*
 * Tracks host-name lookups that run on helper threads, each watched through a shared atomic flag
 * that its thread clears. A record counts as under way while its start is non-zero and its end is
 * zero. ShouldSuspend matches hosts without regard to case, never holds requests from the
 * accelerator's user agent, and records an end time for each lookup whose thread has stopped.
 */
#include "Engine/HostLookupRegistry.h"

#include "http/HttpHeader.h"
#include "system/Log.h"
#include "system/Strings.h"
#include "system/SystemClock.h"

namespace {

// A null flag counts as ended, just like a cleared one.
bool IsRunning(const HostLookupRegistry::Record& r) { return r.thread && r.thread->load(); }

// Dropping the flag releases the engine's share, and a non-zero end stops the record from matching
// again.
void MarkEnded(HostLookupRegistry::Record& r) {
  r.thread.reset();
  r.end = static_cast<int64_t>(TickMs());
  Log::Get().Print(10, "ShouldSuspend() found ended thread for '%s'\n", r.host.c_str());
}

}  // namespace

void HostLookupRegistry::Add(const std::string& host, RunningFlag thread) {
  records_.push_back(Record{host, std::move(thread), static_cast<int64_t>(TickMs()), 0});
}

bool HostLookupRegistry::ShouldSuspend(const HttpHeaderReq& request) {
  std::string host = request.Host();
  bool from_accelerator = request.HasField("User-Agent") &&
                          FindNoCase(request.GetField("User-Agent"), "Mozilla compatible accelerator") != std::string::npos;
  for (Record& r : records_) {
    if (EqualsNoCase(r.host, host) && !from_accelerator && r.start != 0 && r.end == 0) {
      // A lookup that ended meanwhile must not hold its host's requests: only the
      // sweep below would notice it, and it runs only when nothing waits.
      if (!IsRunning(r)) {
        MarkEnded(r);
        continue;
      }
      Log::Get().Print(10, "ShouldSuspend() is true for '%s'\n", host.c_str());
      return true;
    }
  }
  // Runs only when no lookup held the request.
  for (Record& r : records_) {
    if (r.end != 0) continue;
    if (!IsRunning(r)) MarkEnded(r);
  }
  return false;
}
