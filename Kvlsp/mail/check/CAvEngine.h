#pragma once
// The process's one antivirus engine: the library is loaded and the engine started at
// the first scan, a failed start is tried again at the next, and the engine is released
// (csRelease) before its library is unloaded. Scans of several threads take turns.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "CAvCheckDll.h"

// What one object's scan gave.
struct CAvScanResult {
  bool scanned = false;   // the engine ran and answered (or flagged the object)
  bool infected = false;  // an event "infected" or "trojan" came
  uint32_t code = 0;      // the entry point's result
  uint32_t verdict = 0;   // the result code the engine filled
  std::vector<std::string> names;  // infected objects, cleaned
  std::vector<std::string> notes;  // suspicious objects and notes, cleaned
};

class CAvEngine {
 public:
  static CAvEngine& Instance();
  ~CAvEngine();

  // Where the library is (default: the product's library folder, and the engine that
  // KV_AV_ENGINE or HKEY_LOCAL_MACHINE "...\Av" "Engine" chooses: "clamav" or the
  // built-in one) and the engine's data folder (default: "Av" in the product's data
  // folder when it exists, else none). Changing either releases an engine that runs.
  void SetLibraryFolder(std::string folder);
  void SetDataFolder(std::string folder);

  // Loads the library unless it is loaded. Throws CLastWinErrExptn when it cannot be.
  void Load();
  // Scans one object; loads the library (may throw) and starts the engine first.
  CAvScanResult Scan(std::string_view data, std::string_view name);
  // csRelease and unload.
  void Release();

  // An object name as the mail shows it: "->(qp)" and "->" become a blank, control
  // characters go.
  static std::string CleanName(std::string_view name);

 private:
  CAvEngine() = default;
  bool StartLocked();
  void ReleaseLocked();
  static uint32_t OnEvent(const CS_EVENT* event);

  std::mutex mutex_;
  std::unique_ptr<CAvCheckDll> dll_;
  CS_HANDLE handle_ = nullptr;
  CAvScanResult* current_ = nullptr;  // the scan under way, for the callback
  std::string library_folder_;
  std::string data_folder_;
};

// The checker's texts of the entry points' results and of the scan codes; empty for
// other codes.
const char* AvReturnText(uint32_t code);
const char* AvScanText(uint32_t code);
