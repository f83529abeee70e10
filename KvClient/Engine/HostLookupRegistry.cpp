#include "Engine/HostLookupRegistry.h"

#include "http/HttpHeader.h"
#include "system/Log.h"
#include "system/Strings.h"
#include "system/SystemClock.h"

void HostLookupRegistry::Add(const std::string& host, RunningFlag thread) {
  records_.push_back(Record{host, std::move(thread), static_cast<int64_t>(TickMs()), 0});
}

bool HostLookupRegistry::ShouldSuspend(const HttpHeaderReq& request) {
  std::string host = request.Host();
  bool from_accelerator = request.HasField("User-Agent") &&
                          FindNoCase(request.GetField("User-Agent"), "Mozilla compatible accelerator") != std::string::npos;
  for (const Record& r : records_) {
    if (EqualsNoCase(r.host, host) && !from_accelerator && r.start != 0 && r.end == 0) {
      Log::Get().Print(10, "ShouldSuspend() is true for '%s'\n", host.c_str());
      return true;
    }
  }
  for (Record& r : records_) {
    if (r.end != 0) continue;
    if (!r.thread || !r.thread->load()) {
      r.thread.reset();
      r.end = static_cast<int64_t>(TickMs());
      Log::Get().Print(10, "ShouldSuspend() found ended thread for '%s'\n", r.host.c_str());
    }
  }
  return false;
}
