// Test engines with the engine interface, one behaviour each (KV_TEST_ENGINE):
//   suspicious  objects holding "SUSPICIOUS" give a "Suspicious file" event
//   archive     objects holding "ARCHIVE" are infected inside an archive:
//               "<name>->(qp)outer.zip->inner.com"
//   noscan      exports no csScanObject
//   initfail    csInit fails until the data folder holds a file "ready"
//   counting    counts starts and releases, keeps the mode set (testStarts, testReleases,
//               testMode)
// All of them report objects holding "INFECTED-MARKER" as infected.
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <string_view>

#include "css3rdem.h"

#define KIND_suspicious 1
#define KIND_archive 2
#define KIND_noscan 3
#define KIND_initfail 4
#define KIND_counting 5
#define CAT(a, b) a##b
#define KIND_OF(k) CAT(KIND_, k)
#define KIND KIND_OF(KV_TEST_ENGINE)

namespace {
struct Engine {
  CS_CALLBACK callback;
  void* context;
  uint32_t mode;
};
std::atomic<int> g_starts{0};
std::atomic<int> g_releases{0};
std::atomic<uint32_t> g_mode{0};

[[maybe_unused]] void Report(Engine* e, const std::string& name, uint32_t event) {
  CS_EVENT ev{};
  ev.objectName = name.c_str();
  ev.event = event;
  ev.context = e->context;
  if (e->callback) e->callback(&ev);
}
}  // namespace

extern "C" {

CS_API int testStarts() { return g_starts; }
CS_API int testReleases() { return g_releases; }
CS_API uint32_t testMode() { return g_mode; }

CS_API uint32_t csInit(const char* data, uint32_t, CS_CALLBACK callback, CS_HANDLE* handle, void* context) {
#if KIND == KIND_initfail
  struct stat st;
  if (::stat((std::string(data) + "/ready").c_str(), &st) != 0) return CS_E_WRONG_DEFS;
#endif
  ++g_starts;
  *handle = new Engine{callback, context, 0};
  return CS_OK;
}

CS_API uint32_t csRelease(CS_HANDLE handle) {
  ++g_releases;
  delete static_cast<Engine*>(handle);
  return CS_OK;
}

CS_API uint32_t csGetVer(uint32_t*, uint32_t*) { return CS_OK; }

CS_API uint32_t csGetMode(CS_HANDLE handle, uint32_t* mode) {
  *mode = static_cast<Engine*>(handle)->mode | 0x100;
  return CS_OK;
}

CS_API uint32_t csSetMode(CS_HANDLE handle, uint32_t mode) {
  static_cast<Engine*>(handle)->mode = mode;
  g_mode = mode;
  return CS_OK;
}

#if KIND != KIND_noscan
CS_API uint32_t csScanObject(CS_HANDLE handle, const CS_OBJECT* object, const char* name, uint32_t* result) {
  auto* e = static_cast<Engine*>(handle);
  std::string_view data(static_cast<const char*>(object->data), object->length);
  std::string n = name ? name : "";
  *result = CS_CLEAN;
  if (data.find("INFECTED-MARKER") != std::string_view::npos) {
    *result = CS_INFECTED;
    Report(e, n.empty() ? "marker" : n, CS_INFECTED);
  }
#if KIND == KIND_suspicious
  if (data.find("SUSPICIOUS") != std::string_view::npos) {
    *result = CS_SUSPICIOUS;
    Report(e, n.empty() ? "suspicious object" : n, CS_SUSPICIOUS);
  }
#endif
#if KIND == KIND_archive
  if (data.find("ARCHIVE") != std::string_view::npos) {
    *result = CS_INFECTED;
    Report(e, n + "->(qp)outer.zip->inner.com", CS_INFECTED);
  }
#endif
  return CS_OK;
}
#endif

}  // extern "C"
