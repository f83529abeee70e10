// The web-fetch exports: getFromWeb1, getFromWeb2, downloadFileAsynch.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kvrclnt/CKvrclntApp.h"
#include "kvrclnt/WebFetch.h"
#include "kvrclnt/include/kvrclnt.h"
#include "platform/Clock.h"
#include "platform/NamedEvent.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace kv {
namespace {

// The caller's buffer: the page, 5 zero bytes after it (freed with freeMemory).
bool HandOut(const WebFetch::Page& page, unsigned char** out, int* length) {
  if (page.outcome != WebFetch::Outcome::kOk) return false;
  auto* buffer = static_cast<unsigned char*>(std::calloc(page.body.size() + 5, 1));
  if (!buffer) return false;
  if (!page.body.empty()) std::memcpy(buffer, page.body.data(), page.body.size());
  *out = buffer;
  *length = static_cast<int>(page.body.size());
  return true;
}

std::string DownloadEventName() {
  static std::atomic<uint64_t> counter{0};
  return "kvdownload." + std::to_string(CurrentProcessId()) + "." + std::to_string(++counter) + "." +
         std::to_string(MonotonicMs());
}

}  // namespace
}  // namespace kv

extern "C" {

KVRCLNT_API bool getFromWeb1(unsigned char** out, int* length, const char* url) {
  return kv::Guarded(false, [&] {
    if (!out || !length || !url) return false;
    return kv::HandOut(kv::WebFetch::FetchPage(url), out, length);
  });
}

KVRCLNT_API bool getFromWeb2(unsigned char** out, int* length, const KvFileTime* since, const char* url) {
  return kv::Guarded(false, [&] {
    if (!out || !length || !url || !since) return false;
    uint64_t ft = (static_cast<uint64_t>(since->dwHighDateTime) << 32) | since->dwLowDateTime;
    return kv::HandOut(kv::WebFetch::FetchPage(url, kv::CalendarMsFromFileTime(ft)), out, length);
  });
}

// The event is a kv::NamedEvent* of a name of its own; the caller waits on it and
// deletes it. The worker holds a handle of its own, so either may end first.
KVRCLNT_API void* downloadFileAsynch(const char* destination, const char* url) {
  return kv::Guarded<void*>(nullptr, [&]() -> void* {
    if (!destination || !url) return nullptr;
    std::string name = kv::DownloadEventName();
    auto mine = kv::NamedEvent::Create(name, kv::NamedEvent::ResetMode::kManual, false);
    if (!mine) return nullptr;
    auto theirs = kv::NamedEvent::Open(name);
    if (!theirs) return nullptr;
    auto done = std::make_shared<kv::NamedEvent>(std::move(*theirs));
    std::filesystem::path dest = kv::ResolveProductPath(destination);
    std::string address = url;
    auto caller = std::make_unique<kv::NamedEvent>(std::move(*mine));
    if (!kv::WebFetch::DownloadFileAsync(address, dest, [done] { (void)done->Set(); },
                                         kv::WebFetch::DownloadCapFor(dest)))
      (void)caller->Set();
    return caller.release();
  });
}

}  // extern "C"
