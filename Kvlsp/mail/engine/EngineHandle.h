/*
 * One engine instance lives behind the opaque CS_HANDLE as an EngineHandle holding the caller's
 * callback, its context and a mode word; csInit allocates it, csRelease deletes it, and the
 * helpers here read and write it in between.
 */
#pragma once
// What the engine libraries share: the handle they give the caller, the checks of the
// entry points' arguments and the report of one event.
#include <sys/stat.h>

#include "css3rdem.h"

struct EngineHandle {
  CS_CALLBACK callback = nullptr;
  void* context = nullptr;
  uint32_t mode = 0;
};

inline bool IsFolder(const char* path) {
  struct stat st;
  return path != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

inline uint32_t GetHandleMode(CS_HANDLE handle, uint32_t* mode) {
  if (handle == nullptr || mode == nullptr) return CS_E_INVALID_PARAMETER;
  *mode = static_cast<EngineHandle*>(handle)->mode;
  return CS_OK;
}

inline uint32_t SetHandleMode(CS_HANDLE handle, uint32_t mode) {
  if (handle == nullptr) return CS_E_INVALID_PARAMETER;
  static_cast<EngineHandle*>(handle)->mode = mode;
  return CS_OK;
}

// A null data pointer passes only with length 0, and the size check rejects a record smaller than
// this build's CS_OBJECT.
inline bool IsScanRequest(CS_HANDLE handle, const CS_OBJECT* object, const uint32_t* result) {
  return handle != nullptr && object != nullptr && result != nullptr && object->size >= sizeof(CS_OBJECT) &&
         (object->data != nullptr || object->length == 0);
}

inline void ReportEvent(const EngineHandle& h, const char* objectName, uint32_t event, const char* threat) {
  // Without a callback nothing is reported, and the callback's return value is dropped.
  if (!h.callback) return;
  CS_EVENT ev{};
  ev.objectName = objectName;
  ev.event = event;
  ev.threatName = threat;
  ev.context = h.context;
  h.callback(&ev);
}
