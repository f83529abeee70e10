// Helpers of the model's actions: loading a COM-like server to (un)register it, the
// special folders, and the text of a system error code.
#include <cstdlib>
#include <cstring>
#include <optional>

#include "KvUi/settings/CModel.h"
#include "common/CUiRegistry.h"
#include "common/ProductLayout.h"
#include "common/WindowsFileName.h"
#include "platform/ModuleLoader.h"
#include "platform/ProductSettings.h"
#include "platform/WinsockErrors.h"

namespace kv {

bool RegisterComServer(const std::filesystem::path& file, bool doRegister) {
  // Through the product's loader: it refuses unsafe files and hosts the library declines.
  auto library = LoadModule(file);
  if (!library) return false;
  using EntryPoint = int32_t (*)();
  auto entry = reinterpret_cast<EntryPoint>(GetModuleProc(*library, doRegister ? "DllRegisterServer" : "DllUnregisterServer"));
  bool ok = entry && entry() >= 0;
  FreeModule(*library);
  return ok;
}

bool RegisterComFiles(const std::filesystem::path& folder, const std::vector<std::string>& names,
                      bool doRegister) {
  for (const auto& name : names) {
    // A library of the installation lies where the layout says, beside or below the programs.
    std::optional<std::filesystem::path> file = ProductLayoutOfProgramFolder(folder).File(name);
    std::error_code ec;
    if (!std::filesystem::exists(*file, ec)) continue;
    if (HasWindowsExtension(name, ".dll") || HasWindowsExtension(name, ".ocx")) RegisterComServer(*file, doRegister);
  }
  return true;
}

bool GetStartupFolder(std::string& out) {
  std::string base;
  if (ProductSettings::Load().windowsVersion.IsNt()) {
    // The machine-wide autostart folder: the first entry of XDG_CONFIG_DIRS.
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    std::string first = dirs ? std::string(dirs).substr(0, std::string(dirs).find(':')) : "";
    base = first.empty() ? "/etc/xdg" : first;
  } else {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (config && *config)
      base = config;
    else if (home && *home)
      base = std::string(home) + "/.config";
    else
      return false;
  }
  out = base + "/autostart";
  return true;
}

void GetProgramFilesFolder(std::string& out) {
  CUiRegistry key(0);
  out.clear();
  if (key.Open("Software\\Microsoft\\Windows\\CurrentVersion", false)) {
    try {
      out = key.GetString("ProgramFilesDir");
    } catch (const CUiRegException&) {
      out.clear();
    }
  }
  if (out.empty()) out = "/opt";
}

namespace {

// Texts of the Win32 codes that the stand-ins give.
const char* Win32Text(uint32_t code) {
  switch (code) {
    case 0: return "The operation completed successfully.";
    case 2: return "The system cannot find the file specified.";
    case 3: return "The system cannot find the path specified.";
    case 5: return "Access is denied.";
    case 6: return "The handle is invalid.";
    case 14: return "Not enough storage is available to complete this operation.";
    case 32: return "The process cannot access the file because it is being used by another process.";
    case 87: return "The parameter is incorrect.";
    case 112: return "There is not enough space on the disk.";
    case 170: return "The requested resource is in use.";
    case 234: return "More data is available.";
    case 1015: return "The registry is corrupted.";
    case 1016: return "An I/O operation initiated by the registry failed unrecoverably.";
    case 1018: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    default: return nullptr;
  }
}

}  // namespace

size_t GetSystemErrorText(char* buffer, size_t size, uint32_t code) {
  if (!buffer || size == 0) return 0;
  if (((code >> 16) & 0x1FFF) == 8) code &= 0xFFFF;  // a Win32 code wrapped in an HRESULT
  std::string text;
  if (const char* known = Win32Text(code))
    text = known;
  else if (code >= 10000 && code < 12000)
    text = WinsockErrorName(static_cast<int>(code));
  else
    text = std::strerror(static_cast<int>(code));
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n;
}

bool IsAolOrCompuServeInstalled() { return false; }

}  // namespace kv
