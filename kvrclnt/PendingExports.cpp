// Exports whose work is not built into this library yet: web fetches, network checks
// and the script host. Each answers as its failed call does.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kvrclnt/CKvrclntApp.h"
#include "kvrclnt/LocalFileStore.h"
#include "kvrclnt/WebFetch.h"
#include "kvrclnt/include/kvrclnt.h"

extern "C" {

KVRCLNT_API bool getFromWeb1(unsigned char** out, int* length, const char* url) {
  return kv::Guarded(false, [&] {
    if (!out || !length || !url) return false;
    kv::WebFetch::Page page = kv::WebFetch::FetchPage(url);
    if (page.outcome != kv::WebFetch::Outcome::kOk) return false;
    auto* buffer = static_cast<unsigned char*>(std::calloc(page.body.size() + 5, 1));
    if (!buffer) return false;
    std::memcpy(buffer, page.body.data(), page.body.size());
    *out = buffer;
    *length = static_cast<int>(page.body.size());
    return true;
  });
}

KVRCLNT_API bool getFromWeb2(unsigned char** out, int* length, const KvFileTime* since, const char* url) {
  return false;
}

// The handle is an eventfd (above 2) cast to a pointer: readable once the download
// ended, whatever its outcome; the caller polls it and closes it with close(), also
// while the download runs (the worker keeps its own descriptor).
KVRCLNT_API void* downloadFileAsynch(const char* destination, const char* url) {
  return kv::Guarded<void*>(nullptr, [&]() -> void* {
    if (!destination || !url) return nullptr;
    auto path = kv::LocalFileStore::Resolve(destination);
    if (!path.ok()) return nullptr;
    int event = ::eventfd(0, EFD_CLOEXEC);
    if (event < 0) return nullptr;
    int caller = ::fcntl(event, F_DUPFD_CLOEXEC, 3);
    if (caller < 0) {
      ::close(event);
      return nullptr;
    }
    try {
      std::thread([event, target = *path, address = std::string(url)] {
        kv::GuardedVoid([&] { (void)kv::WebFetch::DownloadFile(address, target); });
        uint64_t one = 1;
        (void)!::write(event, &one, sizeof one);
        ::close(event);
      }).detach();
    } catch (...) {
      ::close(event);
      ::close(caller);
      return nullptr;
    }
    return reinterpret_cast<void*>(static_cast<intptr_t>(caller));
  });
}

KVRCLNT_API bool CheckNetworkConnection(int* kind) {
  if (kind) *kind = 0;
  return false;
}

// Neither autodial setting is on.
KVRCLNT_API int EstablishNetworkConnection(void) { return 1; }

KVRCLNT_API bool getRASConnection(char* entry, int entrySize, char* user, int userSize) { return false; }

KVRCLNT_API bool StartMsHtmlConfig(void) { return false; }

KVRCLNT_API bool StopMsHtmlConfig(void) { return false; }

KVRCLNT_API bool getFromWeb(const char* url) { return false; }

KVRCLNT_API uint64_t readLocal(bool swap, const char* name) { return 0; }

KVRCLNT_API bool writeLocal(bool swap, const char* name) { return false; }

KVRCLNT_API int Execute(const char* format, ...) { return -1; }

KVRCLNT_API const char* getArgStr(const char* name, int index) { return nullptr; }

KVRCLNT_API bool getArgInt(int* out, const char* name, int index) { return false; }

}  // extern "C"
