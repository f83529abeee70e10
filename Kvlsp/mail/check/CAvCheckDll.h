#pragma once
// The antivirus engine library "libcss3rdem.so" with its six entry points, each null
// when the library lacks it.
#include <string>

#include "CDll.h"
#include "css3rdem.h"

class CAvCheckDll : public CDll {
 public:
  static constexpr const char* kLibraryName = "libcss3rdem.so";
  // The same entry points over ClamAV.
  static constexpr const char* kClamavLibraryName = "libcss3rdem-clamav.so";

  // Loads <folder>/<library> (an absolute folder) and resolves the entry points by
  // name. Throws CLastWinErrExptn when the library cannot be loaded.
  void LoadFrom(const std::string& folder, const char* library = kLibraryName);

  CS_INIT_FN init = nullptr;
  CS_RELEASE_FN release = nullptr;
  CS_GETVER_FN getVer = nullptr;
  CS_GETMODE_FN getMode = nullptr;
  CS_SETMODE_FN setMode = nullptr;
  CS_SCAN_FN scanObject = nullptr;
};
