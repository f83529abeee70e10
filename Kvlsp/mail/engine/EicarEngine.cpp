// The project's antivirus engine: finds the EICAR test file, as EICAR defines it (the
// 68-character string at the start, then only white space, 128 bytes at most). It reads
// no signatures and downloads nothing; its data folder must exist.
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "EngineHandle.h"

namespace {

constexpr size_t kEicarMaxBytes = 128;

// Kept in two halves so that this file itself is not taken for the test file.
std::string EicarString() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

bool IsEicar(std::string_view data) {
  static const std::string eicar = EicarString();
  if (data.size() > kEicarMaxBytes || data.substr(0, eicar.size()) != eicar) return false;
  for (char c : data.substr(eicar.size())) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\x1a') return false;
  }
  return true;
}

}  // namespace

extern "C" {

CS_API uint32_t csInit(const char* dataFolder, uint32_t, CS_CALLBACK callback, CS_HANDLE* handle, void* context) {
  if (handle == nullptr) return CS_E_INVALID_PARAMETER;
  // It needs no data; a data folder named but missing is still a wrong one.
  if (dataFolder != nullptr && !IsFolder(dataFolder)) return CS_E_WRONG_DEFS;
  auto* e = new (std::nothrow) EngineHandle;
  if (e == nullptr) return CS_E_FAILURE;
  e->callback = callback;
  e->context = context;
  *handle = e;
  return CS_OK;
}

CS_API uint32_t csRelease(CS_HANDLE handle) {
  if (handle == nullptr) return CS_E_INVALID_PARAMETER;
  delete static_cast<EngineHandle*>(handle);
  return CS_OK;
}

CS_API uint32_t csGetVer(uint32_t* engineVersion, uint32_t* dataVersion) {
  if (engineVersion) *engineVersion = 0x00010000;
  if (dataVersion) *dataVersion = 1;
  return CS_OK;
}

CS_API uint32_t csGetMode(CS_HANDLE handle, uint32_t* mode) { return GetHandleMode(handle, mode); }

CS_API uint32_t csSetMode(CS_HANDLE handle, uint32_t mode) { return SetHandleMode(handle, mode); }

CS_API uint32_t csScanObject(CS_HANDLE handle, const CS_OBJECT* object, const char* objectName, uint32_t* result) {
  if (!IsScanRequest(handle, object, result)) return CS_E_INVALID_PARAMETER;
  auto* e = static_cast<EngineHandle*>(handle);
  std::string_view data(static_cast<const char*>(object->data), static_cast<size_t>(object->length));
  if (!IsEicar(data)) {
    *result = CS_CLEAN;
    return CS_OK;
  }
  *result = CS_INFECTED;
  ReportEvent(*e, (objectName && *objectName) ? objectName : "EICAR-Test-File", CS_INFECTED, "EICAR-Test-File");
  return CS_OK;
}

}  // extern "C"
