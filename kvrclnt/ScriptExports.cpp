// The script-host exports: StartMsHtmlConfig, StopMsHtmlConfig, getFromWeb, readLocal,
// writeLocal, Execute, getArgStr, getArgInt. One host per process, behind one lock.
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "common/SwapNibbles.h"
#include "kvrclnt/CKvrclntApp.h"
#include "kvrclnt/LocalFileStore.h"
#include "kvrclnt/ScriptHost.h"
#include "kvrclnt/WebFetch.h"
#include "kvrclnt/include/kvrclnt.h"

using namespace kv;

namespace {

// Swaps the copy it takes by value and returns it; empty text is returned as it is.
std::string Swapped(std::string bytes) {
  if (!bytes.empty()) SwapNibbles(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  return bytes;
}

// getArgStr's text, valid until the next call.
std::string& ArgBuffer() {
  static std::string buffer;
  return buffer;
}

}  // namespace

extern "C" {

// False when a host already exists; the existing host is kept, not replaced.
KVRCLNT_API bool StartMsHtmlConfig(void) {
  return Guarded(false, [] {
    std::lock_guard<std::mutex> lock(ScriptHost::Lock());
    if (ScriptHost::Instance()) return false;
    ScriptHost::Instance() = std::make_unique<ScriptHost>();
    return true;
  });
}

// Always returns false, whether or not a host existed.
KVRCLNT_API bool StopMsHtmlConfig(void) {
  GuardedVoid([] { ScriptHost::Release(); });
  return false;
}

// True only when the fetch succeeded and a host existed both before the fetch and when the page
// was loaded; the host may have been released or replaced while the lock was free.
KVRCLNT_API bool getFromWeb(const char* url) {
  return Guarded(false, [&] {
    if (!url) return false;
    {
      std::lock_guard<std::mutex> lock(ScriptHost::Lock());
      if (!ScriptHost::Instance()) return false;
    }
    // The fetch runs without the lock; the page is loaded into the host there is then.
    WebFetch::Page page = WebFetch::FetchPage(url);
    if (page.outcome != WebFetch::Outcome::kOk) return false;
    std::lock_guard<std::mutex> lock(ScriptHost::Lock());
    auto& host = ScriptHost::Instance();
    return host && host->LoadPage(std::move(page.body));
  });
}

KVRCLNT_API uint64_t readLocal(bool swap, const char* name) {
  return Guarded<uint64_t>(0, [&]() -> uint64_t {
    if (!name) return 0;
    std::lock_guard<std::mutex> lock(ScriptHost::Lock());
    auto& host = ScriptHost::Instance();
    if (!host) return 0;
    auto path = LocalFileStore::Resolve(name);
    if (!path) return 0;
    auto contents = LocalFileStore::Read(*path);
    // Files larger than a page may be are refused before any swap; success returns the file time,
    // which is never 0.
    if (!contents || contents->bytes.size() > ScriptHost::kMaxPageBytes) return 0;
    std::string text = swap ? Swapped(std::move(contents->bytes)) : std::move(contents->bytes);
    if (!host->LoadPage(std::move(text))) return 0;
    // fileTime stays readable after the bytes were moved out.
    return contents->fileTime;
  });
}

KVRCLNT_API bool writeLocal(bool swap, const char* name) {
  return Guarded(false, [&] {
    if (!name) return false;
    std::lock_guard<std::mutex> lock(ScriptHost::Lock());
    auto& host = ScriptHost::Instance();
    // Needs a fully loaded page; the host's page text, swapped when asked, replaces the file.
    if (!host || !host->IsComplete()) return false;
    auto path = LocalFileStore::Resolve(name);
    if (!path) return false;
    std::string bytes = swap ? Swapped(host->PageText()) : host->PageText();
    return !LocalFileStore::Write(*path, bytes);
  });
}

KVRCLNT_API int Execute(const char* format, ...) {
  // va_start and va_end stay in this variadic function's frame, as va_start requires; the lambda
  // only passes the list on, and FormatExpression works on its own copy.
  va_list ap;
  va_start(ap, format);
  int result = Guarded(-1, [&] {
    if (!format) return -1;
    std::lock_guard<std::mutex> lock(ScriptHost::Lock());
    auto& host = ScriptHost::Instance();
    if (!host) return -1;
    auto expression = ScriptHost::FormatExpression(format, ap);
    if (!expression) return -1;
    // Failures give -1 here as well: no host, or an expression that cannot be formatted.
    return host->Execute(*expression);
  });
  va_end(ap);
  return result;
}

KVRCLNT_API const char* getArgStr(const char* name, int index) {
  return Guarded<const char*>(nullptr, [&]() -> const char* {
    std::lock_guard<std::mutex> lock(ScriptHost::Lock());
    auto& host = ScriptHost::Instance();
    if (!host) return nullptr;
    // A missing name or value gives the empty text; only a missing host gives null.
    ArgBuffer() = name ? host->ArgStr(name, index).value_or("") : "";
    return ArgBuffer().c_str();
  });
}

KVRCLNT_API bool getArgInt(int* out, const char* name, int index) {
  return Guarded(false, [&] {
    if (!out || !name) return false;
    std::lock_guard<std::mutex> lock(ScriptHost::Lock());
    auto& host = ScriptHost::Instance();
    if (!host) return false;
    // *out is left as it was on every failure.
    auto v = host->ArgInt(name, index);
    if (!v) return false;
    *out = *v;
    return true;
  });
}

}  // extern "C"
