// The engine interface over libclamav: one ClamAV engine per process, loaded from the
// signature files of the data folder, or of the system's database when none is given
// (nothing is downloaded), scanning from memory. A file found inside an archive is named
// "outer->inner". ClamAV's own messages never reach the program's output: they go to the
// caller's callback as info events.
#include <clamav.h>

#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "EngineHandle.h"

namespace {

// What one scan learns through ClamAV's callbacks.
struct ScanContext {
  std::string object;              // the caller's name of the object
  std::string current;             // the layer being scanned, "outer->inner"
  std::vector<std::string> found;  // names of infected layers
};

std::mutex g_mutex;
cl_engine* g_engine = nullptr;
int g_users = 0;
// Where ClamAV's messages go: the callback of the last start (the caller's log).
CS_CALLBACK g_log = nullptr;
void* g_log_context = nullptr;

void OnMessage(enum cl_msg, const char*, const char* msg, void*) {
  if (g_log == nullptr || msg == nullptr) return;
  std::string text(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  CS_EVENT ev{};
  ev.objectName = "";
  ev.event = CS_INFO;
  ev.threatName = text.c_str();
  ev.context = g_log_context;
  g_log(&ev);
}

cl_error_t OnFile(int, const char*, const char** ancestors, size_t, const char* file_name, size_t, const char*,
                  uint32_t level, uint32_t, void* context) {
  auto* ctx = static_cast<ScanContext*>(context);
  std::string name = ctx->object;
  for (uint32_t i = 1; i < level; ++i) {
    if (ancestors && ancestors[i]) name += std::string("->") + ancestors[i];
  }
  if (level > 0 && file_name) name += std::string("->") + file_name;
  ctx->current = name;
  return CL_CLEAN;
}

void OnVirus(int, const char*, void* context) {
  auto* ctx = static_cast<ScanContext*>(context);
  ctx->found.push_back(ctx->current.empty() ? ctx->object : ctx->current);
}

uint32_t StartEngine(const char* folder) {
  if (g_engine) return CS_OK;
  cl_set_clcb_msg(OnMessage);
  if (cl_init(CL_INIT_DEFAULT) != CL_SUCCESS) return CS_E_WRONG_ENGINE;
  cl_engine* engine = cl_engine_new();
  if (!engine) return CS_E_FAILURE;
  unsigned int sigs = 0;
  if (cl_load(folder, engine, &sigs, CL_DB_STDOPT) != CL_SUCCESS || sigs == 0 || cl_engine_compile(engine) != CL_SUCCESS) {
    cl_engine_free(engine);
    return CS_E_WRONG_DEFS;
  }
  cl_engine_set_clcb_file_inspection(engine, OnFile);
  cl_engine_set_clcb_virus_found(engine, OnVirus);
  g_engine = engine;
  return CS_OK;
}

}  // namespace

extern "C" {

CS_API uint32_t csInit(const char* dataFolder, uint32_t, CS_CALLBACK callback, CS_HANDLE* handle, void* context) {
  if (handle == nullptr) return CS_E_INVALID_PARAMETER;
  // Without the product's own signatures, the system's database (clamav-freshclam's).
  if (dataFolder != nullptr && !IsFolder(dataFolder)) return CS_E_WRONG_DEFS;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log = callback;
  g_log_context = context;
  uint32_t rc = StartEngine(dataFolder != nullptr ? dataFolder : cl_retdbdir());
  if (rc != CS_OK) return rc;
  auto* h = new (std::nothrow) EngineHandle{callback, context, 0};
  if (!h) return CS_E_FAILURE;
  ++g_users;
  *handle = h;
  return CS_OK;
}

CS_API uint32_t csRelease(CS_HANDLE handle) {
  if (handle == nullptr) return CS_E_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(g_mutex);
  delete static_cast<EngineHandle*>(handle);
  if (--g_users == 0 && g_engine) {
    cl_engine_free(g_engine);
    g_engine = nullptr;
  }
  return CS_OK;
}

CS_API uint32_t csGetVer(uint32_t* engineVersion, uint32_t* dataVersion) {
  if (engineVersion) *engineVersion = 0x00010000;
  if (dataVersion) *dataVersion = 0;
  return CS_OK;
}

CS_API uint32_t csGetMode(CS_HANDLE handle, uint32_t* mode) { return GetHandleMode(handle, mode); }

CS_API uint32_t csSetMode(CS_HANDLE handle, uint32_t mode) { return SetHandleMode(handle, mode); }

CS_API uint32_t csScanObject(CS_HANDLE handle, const CS_OBJECT* object, const char* objectName, uint32_t* result) {
  if (!IsScanRequest(handle, object, result)) return CS_E_INVALID_PARAMETER;
  auto* h = static_cast<EngineHandle*>(handle);
  ScanContext ctx;
  ctx.object = (objectName && *objectName) ? objectName : "object";
  cl_error_t rc;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_engine) return CS_E_NOT_INITIALIZED;
    cl_fmap_t* map = cl_fmap_open_memory(object->data, static_cast<size_t>(object->length));
    if (!map) return CS_E_FAILURE;
    struct cl_scan_options options = {};
    options.general = CL_SCAN_GENERAL_ALLMATCHES;
    options.parse = ~0u;
    const char* virname = nullptr;
    unsigned long scanned = 0;
    rc = cl_scanmap_callback(map, ctx.object.c_str(), &virname, &scanned, g_engine, &options, &ctx);
    cl_fmap_close(map);
  }
  if (rc != CL_CLEAN && rc != CL_VIRUS) {
    *result = CS_SCAN_ERROR;
    return CS_E_FAILURE;
  }
  *result = ctx.found.empty() ? CS_CLEAN : CS_INFECTED;
  for (const auto& name : ctx.found) ReportEvent(*h, name.c_str(), CS_INFECTED, nullptr);
  return CS_OK;
}

}  // extern "C"
