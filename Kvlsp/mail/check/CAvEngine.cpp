/*
 * Owns the process's single engine. The library loads lazily, StartLocked calls csInit and then
 * adds the mail mode to the engine's mode, and Scan runs csScanObject under the mutex. Verdicts
 * reach the scan through OnEvent, which receives this object as its context; current_ points at
 * the scan's result only while the entry point runs. Changing a folder, and Release, call
 * csRelease on a running engine before anything else, so the handle never outlives its library.
 */
#include "CAvEngine.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "AvTrace.h"
#include "ProductPaths.h"
#include "common/ProductLayout.h"
#include "platform/RegistryKey.h"

namespace {

// The product's own engine data ("Av" in the data folder) when it has some; empty
// otherwise, and the engine goes on without: the EICAR engine needs none, the ClamAV
// engine then takes the system's signature database.
std::string DefaultDataFolder() {
  // A missing install folder, and an "Av" that is not a directory or cannot be checked (ec takes
  // the error instead of a throw), both give empty.
  auto folder = GetInstallFolder();
  std::error_code ec;
  if (!folder || !std::filesystem::is_directory(*folder / "Av", ec)) return {};
  return (*folder / "Av").string();
}

// The engine chosen: KV_AV_ENGINE, else HKEY_LOCAL_MACHINE "...\Av" "Engine";
// "clamav" takes the ClamAV engine, anything else the built-in EICAR engine.
const char* EngineLibraryName() {
  std::string choice;
  // A non-empty variable wins over the registry even when it names neither engine. For example,
  // "ClamAV" is lowered to "clamav" and picks the ClamAV library.
  if (const char* env = std::getenv("KV_AV_ENGINE"); env && *env) {
    choice = env;
  } else if (auto av = kv::RegistryKey::Open(GetRegRoot(), GetAvKeyPath())) {
    if (auto engine = av->GetString("Engine")) choice = *engine;
  }
  for (char& c : choice) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return choice == "clamav" ? CAvCheckDll::kClamavLibraryName : CAvCheckDll::kLibraryName;
}

}  // namespace

CAvEngine& CAvEngine::Instance() {
  // Released at exit, before the library goes.
  static CAvEngine engine;
  return engine;
}

CAvEngine::~CAvEngine() { Release(); }

void CAvEngine::SetLibraryFolder(std::string folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The engine is released before dll_ is dropped, because csRelease lives in the library that is
  // being unloaded.
  ReleaseLocked();
  dll_.reset();
  library_folder_ = std::move(folder);
}

void CAvEngine::SetDataFolder(std::string folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  ReleaseLocked();
  // Only csInit reads the data folder, so the running engine is released and the next scan starts
  // it with the new folder; the library stays loaded.
  data_folder_ = std::move(folder);
}

void CAvEngine::Load() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A LoadFrom that throws leaves dll_ null, so the next call tries again.
  if (dll_) return;
  auto dll = std::make_unique<CAvCheckDll>();
  if (library_folder_.empty()) {
    dll->LoadFrom(kv::RunningProductLayout().libraries.string(), EngineLibraryName());
  } else {
    // An explicit folder always takes the default library name, whatever engine the environment or
    // registry chooses.
    dll->LoadFrom(library_folder_);
  }
  dll_ = std::move(dll);
}

void CAvEngine::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  ReleaseLocked();
  dll_.reset();
}

void CAvEngine::ReleaseLocked() {
  // The caller holds mutex_.
  if (handle_ != nullptr && dll_ && dll_->release) dll_->release(handle_);
  handle_ = nullptr;
}

bool CAvEngine::StartLocked() {
  // A failed start leaves handle_ null, so the next scan tries to start the engine again.
  if (handle_ != nullptr) return true;
  if (!dll_->init) {
    AvTrace("engine not started: csInit missing");
    return false;
  }
  const std::string data = data_folder_.empty() ? DefaultDataFolder() : data_folder_;
  CS_HANDLE handle = nullptr;
  // A null data path lets the engine use its own default. This object is passed as the callback's
  // context.
  uint32_t rc = dll_->init(data.empty() ? nullptr : data.c_str(), 1, &CAvEngine::OnEvent, &handle, this);
  if (rc != CS_OK || handle == nullptr) {
    AvTrace(std::string("engine not started: ") + AvReturnText(rc));
    return false;
  }
  uint32_t mode = 0;
  rc = dll_->getMode ? dll_->getMode(handle, &mode) : CS_E_FAILURE;
  // A missing mode entry point counts as a failure, and the half-started handle is released rather
  // than kept.
  if (rc == CS_OK) rc = dll_->setMode ? dll_->setMode(handle, mode | CS_MODE_MAIL) : CS_E_FAILURE;
  if (rc != CS_OK) {
    AvTrace(std::string("engine mode not set: ") + AvReturnText(rc));
    if (dll_->release) dll_->release(handle);
    return false;
  }
  handle_ = handle;
  return true;
}

CAvScanResult CAvEngine::Scan(std::string_view data, std::string_view name) {
  // Load runs before the lock because it takes the mutex itself.
  Load();
  std::lock_guard<std::mutex> lock(mutex_);
  CAvScanResult result;
  // An engine that cannot start gives scanned=false, which the checker records as missed.
  if (!dll_ || !StartLocked()) return result;
  if (!dll_->scanObject) {
    result.code = CS_E_FAILURE;
    return result;
  }
  CS_OBJECT object{};
  object.size = sizeof(object);
  object.data = data.data();
  object.length = data.size();
  const std::string object_name(name);
  // Events raised inside scanObject fill this local result. current_ is cleared before returning,
  // so a later event finds nothing to fill.
  current_ = &result;
  result.code = dll_->scanObject(handle_, &object, object_name.c_str(), &result.verdict);
  current_ = nullptr;
  // An infected event counts as scanned even when the entry point returned an error.
  result.scanned = result.code == CS_OK || result.infected;
  if (result.code != CS_OK) AvTrace(std::string("object not scanned: ") + AvReturnText(result.code));
  return result;
}

uint32_t CAvEngine::OnEvent(const CS_EVENT* event) {
  if (event == nullptr) return 0;
  auto* self = static_cast<CAvEngine*>(event->context);
  const uint32_t code = event->event;
  // Info events need no scan in progress, so they are handled before current_ is checked.
  if (code == CS_INFO) {
    // The engine's own messages go to the mail log, never to the program's output.
    if (event->threatName != nullptr) AvTrace("engine: " + CleanName(event->threatName));
    return 0;
  }
  if (self == nullptr || self->current_ == nullptr) return 0;
  // Codes outside CS_SUSPICIOUS..CS_NOTE are dropped, and the check below also drops codes inside
  // that range other than the four named.
  if (code < CS_SUSPICIOUS || code > CS_NOTE) return 0;
  const bool note = code == CS_SUSPICIOUS || code == CS_NOTE;
  const bool infected = code == CS_INFECTED || code == CS_TROJAN;
  if (!note && !infected) return 0;
  // The verdict is set even when the event carries no object name.
  if (infected) self->current_->infected = true;
  if (event->objectName == nullptr || *event->objectName == '\0') return 0;
  std::string clean = CleanName(event->objectName);
  (infected ? self->current_->names : self->current_->notes).push_back(std::move(clean));
  return 0;
}

std::string CAvEngine::CleanName(std::string_view name) {
  std::string out;
  // "mail.eml->att.zip->(qp)x.exe" becomes "mail.eml att.zip x.exe". The six-byte form is tested
  // first so that "(qp)" is not left behind.
  for (size_t i = 0; i < name.size();) {
    if (name.substr(i, 6) == "->(qp)") {
      out += ' ';
      i += 6;
    } else if (name.substr(i, 2) == "->") {
      out += ' ';
      i += 2;
    } else {
      unsigned char c = static_cast<unsigned char>(name[i++]);
      // Bytes below 32 and DEL are dropped; bytes above 127 pass, so UTF-8 names survive.
      if (c >= 32 && c != 127) out += static_cast<char>(c);
    }
  }
  return out;
}

// Unknown codes give an empty string, never null, so callers can append the result.
const char* AvReturnText(uint32_t code) {
  switch (code) {
    case CS_OK: return "The operation was successfull";
    case CS_E_INVALID_PARAMETER: return "Invalid parameter passed";
    case CS_E_NOT_INITIALIZED: return "Not initialized. Initialize";
    case CS_E_NOT_SUPPORTED: return "Not yet supported.";
    case CS_E_WRONG_ENGINE: return "Wrong engine DLL";
    case CS_E_WRONG_DEFS: return "Wrong DEF file(s) (or path not found)";
    case CS_E_FAILURE: return "Failure..";
    default: return "";
  }
}

const char* AvScanText(uint32_t code) {
  switch (code) {
    case CS_NOT_SCANNED: return "File was not scanned";
    case CS_ARCHIVE: return "The file scanned was archive";
    case CS_CLEAN: return "Nothing found";
    case CS_SCAN_ERROR: return "Unspecified error during the scan";
    case CS_SUSPICIOUS: return "Suspicious file";
    case CS_INFECTED: return "The file is infected";
    case CS_TROJAN: return "Contains trojan";
    case CS_DISINFECTED: return "The object was successfully disinfected";
    case CS_DELETED: return "The file was deleted (trojans)";
    case CS_RENAMED: return "The file was renamed";
    case CS_MOVED: return "the file was moved";
    case CS_OVERWRITTEN: return "The file was overwritten";
    case CS_OFFICE_ENCRYPTED: return "The office 97 document was enctypted";
    case CS_INTERRUPTED: return "the engine was interrupted";
    case CS_DISINFECT_ERROR: return "Error while disinfecting";
    case CS_NEEDS_DELETE: return "The disinfection required the file to be deleted";
    case CS_NEEDS_RENAME: return "The disinfection required the file to be renamed";
    case CS_NEEDS_MOVE: return "The disinfection required the file to be moved";
    case CS_ENCRYPTED_ARCHIVE: return "An encrypted archive was found that could not be scanned";
    case CS_BLOCKED_EXTENSION: return "A blocked extension was found";
    case CS_INFO: return "info message passed back from the engine";
    default: return "";
  }
}
