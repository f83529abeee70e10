/*
 * Loads the engine library from a folder and resolves each entry point by its exported name; a
 * missing symbol leaves that pointer null.
 */
#include "CAvCheckDll.h"

void CAvCheckDll::LoadFrom(const std::string& folder, const char* library) {
  std::string path = folder;
  // A folder that already ends in '/' gets no second one.
  if (!path.empty() && path.back() != '/') path += '/';
  LoadEx(path + library);
  init = reinterpret_cast<CS_INIT_FN>(Symbol("csInit"));
  release = reinterpret_cast<CS_RELEASE_FN>(Symbol("csRelease"));
  getVer = reinterpret_cast<CS_GETVER_FN>(Symbol("csGetVer"));
  getMode = reinterpret_cast<CS_GETMODE_FN>(Symbol("csGetMode"));
  setMode = reinterpret_cast<CS_SETMODE_FN>(Symbol("csSetMode"));
  scanObject = reinterpret_cast<CS_SCAN_FN>(Symbol("csScanObject"));
}
