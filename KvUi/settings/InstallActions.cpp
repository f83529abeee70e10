// Installing, uninstalling and reinstalling the product on this machine: the order of
// the tuner's, the catalog's and the actions' steps, and the entries the system shows
// for the product.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "KvUi/settings/CModel.h"
#include "KvUi/settings/DesktopEntries.h"
#include "KvUi/settings/ModelStrings.h"
#include "KvUi/settings/ParentalStoreSteps.h"
#include "KvUi/settings/lsp/LayeredProviderInstaller.h"
#include "common/Brand.h"
#include "common/CUiRegistry.h"
#include "common/WindowsFileName.h"
#include "platform/Paths.h"
#include "platform/ProductSettings.h"

namespace kv {
namespace {

constexpr int kHklm = 0;
constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kRunValue = "KvClient.exe";
constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr const char* kUiProgram = "KvUi.exe";
constexpr const char* kAddinFile = "KvrlnBrsrCtrl.dll";
constexpr int kStopAttempts = 20;

template <typename F>
void Guarded(F&& step) {
  try {
    step();
  } catch (const CUiRegException&) {
  }
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The user interface's command line for the system: the program in double quotes when
// its folder holds a blank.
std::string UiCommand(const std::filesystem::path& folder, const char* arguments) {
  const std::string program = MappedPath(folder, kUiProgram).string();
  if (folder.string().find(' ') != std::string::npos) return "\"" + program + "\" " + arguments;
  return program + " " + arguments;
}

std::string UninstallEntryKey() { return std::string(kUninstallKey) + GetBrand().GetProductName(); }

uint32_t DesktopTargets() { return ProductSettings::Load().desktopTargets; }

}  // namespace

bool CModel::InstallService() {
  if (keyPath_.empty()) keyPath_ = "SOFTWARE\\" + (app_ ? app_->GetProductId() : std::string(ProductId()));
  const std::string productId = keyPath_.substr(keyPath_.find('\\') + 1);
  const std::string commandLine = app_ ? app_->GetCommandLine() : std::string();
  // "/DISABLE" on the installing command line leaves the service off.
  const bool enabled = Lower(commandLine).find("disable") == std::string::npos;
  const std::filesystem::path folder = GetProgramFolder();
  const uint32_t targets = DesktopTargets();

  if (!forced_) InitialiseParentalStore(productId);
  if (tuner_) tuner_->Prepare();

  {
    CUiRegistry key(kHklm);
    if (!key.Open(keyPath_, true)) return false;
  }
  status.statusText = "Ok";
  status.Save(keyPath_, kMachineRoot);
  bound_ = true;
  settings.Load(keyPath_, kMachineRoot);

  {
    CUiRegistry run(kHklm);
    if (run.Open(kRunKey, true)) Guarded([&] { run.SetString(kRunValue, UiCommand(folder, "/Automation")); });
  }
  if (targets & kDesktopAutostart) WriteAutostartEntry(MappedPath(folder, kUiProgram));

  if (enabled) RegisterComFiles(folder, {kAddinFile}, true);

  workArea_.clear();
  bool configured = true;
  if (enabled) {
    configured = tuner_ && tuner_->ApplyBrowserSettings(false, true, workArea_);
    if (configured) RegisterIEMenuExt(*this);
  }
  userStatus.statusText = enabled && configured ? model_strings::kEnabled : model_strings::kDisabled;
  userStatus.Save(keyPath_, kUserRoot);
  status.Save(keyPath_, kMachineRoot);

  if (configured) {
    if (forced_ && IsLayeredProviderInstalled()) {
      ReorderProviderChains(folder, false);
    } else {
      InstallLayeredProvider(folder, false);
    }
    if ((targets & kDesktopPreload) && IsLayeredProviderInstalled()) {
      WritePreloadEntry(ProviderLibraryPath(folder).parent_path() / MapWindowsFileName("kvws2.dll"));
    }
    if (enabled) ApplyScriptErrorsIf(settings.AdsRemoval || settings.KillPopups);
    if (enabled && settings.AccelerateFtp && tuner_) tuner_->SetFtpProxy(true);
  }

  {
    CUiRegistry entry(kHklm);
    if (entry.Open(UninstallEntryKey(), true)) {
      Guarded([&] { entry.SetString("DisplayName", std::string(GetBrand().GetProductName()) + " (Uninstall)"); });
      Guarded([&] { entry.SetString("UninstallString", UiCommand(folder, "/uninstall /kvui")); });
    }
  }
  SetKillPopupsSelected(1);
  if (app_) app_->AddTrayIcon();
  SetFirewallExceptions(folder);
  ReloadStatus();
  return configured;
}

bool CModel::UninstallService() {
  if (keyPath_.empty()) keyPath_ = "SOFTWARE\\" + (app_ ? app_->GetProductId() : std::string(ProductId()));
  const std::string productId = keyPath_.substr(keyPath_.find('\\') + 1);
  const std::string commandLine = app_ ? Lower(app_->GetCommandLine()) : std::string();
  const bool fromEntry = commandLine.find("/uninstall") != std::string::npos;

  // The parent's password, whenever parental control applies and a password is stored
  // (also when the store fails its integrity test: tampering must not lift the gate).
  if (app_ && app_->IsFeatureEnabled("ParentalControls") && fromEntry && !forced_) {
    CUiRegistry key(kHklm);
    std::string digest;
    if (key.Open(keyPath_, false) && ParentalControlApplies(productId, digest) && !digest.empty()) {
      if (parentalPwd_ == nullptr || !parentalPwd_->Ask(digest)) return false;
    }
  }

  const std::filesystem::path folder = GetProgramFolder();
  if (tuner_) tuner_->Prepare();

  // Another copy's proxy serves its user and is left running, unless this is a repair.
  for (int attempt = 0; attempt < kStopAttempts; ++attempt) {
    if (!forced_ && app_ && app_->CountActiveInstances() > 0) break;
    if (proxy_) proxy_->SetExitEvent();
    bool waited = WaitForProxyExit();
    if (!IsProxyRunning() || !waited) break;
  }

  workArea_.clear();
  if (tuner_) tuner_->RestoreBrowserSettings(false, true, workArea_);
  if (!forced_) {
    if (IsLayeredProviderInstalled()) UninstallLayeredProvider();
    RemovePreloadEntry();
  }
  RegisterComFiles(folder, {kAddinFile}, false);
  {
    CUiRegistry key(kHklm);
    for (const char* sub : {"\\NewValues\\TCP", "\\OldValues\\TCP", "\\NewValues", "\\OldValues"}) {
      key.DeleteKeyRecursive(keyPath_ + sub);
    }
  }
  SaveParentalStoreIfIntact(productId);
  {
    CUiRegistry run(kHklm);
    if (run.Open(kRunKey, false)) run.DeleteValue(kRunValue);
  }
  RemoveAutostartEntry();
  if (app_) app_->RemoveTrayIcon();
  {
    std::error_code ec;
    std::filesystem::remove(GetDataFolder() / "Cfg.cfg", ec);
  }
  {
    CUiRegistry key(kHklm);
    key.DeleteKeyRecursive(UninstallEntryKey());
  }
  RemoveIEMenuExt();
  if (tuner_) tuner_->ClearUserName();
  RegisterIEButton(false, "", "");
  ReloadStatus();
  return true;
}

bool CModel::ReinstallService() {
  if (keyPath_.empty()) keyPath_ = "SOFTWARE\\" + (app_ ? app_->GetProductId() : std::string(ProductId()));
  std::string installDirectory;
  {
    CUiRegistry key(kHklm);
    if (key.Open(keyPath_, false)) Guarded([&] { installDirectory = key.GetString("InstallDirectory"); });
  }
  forced_ = true;
  bool ok = UninstallService() && InstallService();
  forced_ = false;
  if (!installDirectory.empty()) {
    CUiRegistry key(kHklm);
    if (key.Open(keyPath_, false)) Guarded([&] { key.SetString("InstallDirectory", installDirectory); });
  }
  ReloadStatus();
  return ok;
}

}  // namespace kv
