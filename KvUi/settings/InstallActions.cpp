// Installing, uninstalling and reinstalling the product on this machine: the order of
// the tuner's, the catalog's and the actions' steps, and the entries the system shows
// for the product.
#include <strings.h>

#include <cstdio>

#include <algorithm>
#include <cctype>
#include <map>
#include <system_error>

#include "KvUi/settings/CModel.h"
#include "KvUi/settings/DesktopEntries.h"
#include "KvUi/settings/InstallParts.h"
#include "KvUi/settings/ModelStrings.h"
#include "KvUi/settings/ParentalStoreSteps.h"
#include "KvUi/settings/SessionEnvironment.h"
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

unsigned CModel::GetInstallParts() const { return installParts_ != 0 ? installParts_ : InstallPartsOfThisProcess(); }

bool CModel::SwitchMailCheckOnIfUnset() {
  CUiRegistry av(kHklm);
  if (!av.Open(keyPath_ + "\\Av", true)) return false;
  try {
    (void)av.GetDword("POP3");
    return true;  // the administrator's choice stays
  } catch (const CUiRegException&) {
  }
  try {
    av.SetDword("POP3", 1);
    return true;
  } catch (const CUiRegException&) {
    return false;
  }
}

bool CModel::InstallProviderChains(const std::filesystem::path& folder) {
  {
    // One change: a program that starts meanwhile finds the old entries or the new ones.
    kvcatalog::CatalogChange change;
    // Entries of another installation (or of a build tree that moved) give way.
    if (IsLayeredProviderInstalled() && ProviderLibraryOfCatalog() != ProviderLibraryPath(folder))
      UninstallLayeredProvider();
    if (IsLayeredProviderInstalled()) {
      const std::filesystem::path winsock = WinsockLibraryPath(folder);
      std::error_code ec;
      if (std::filesystem::is_regular_file(winsock, ec)) (void)kvcatalog::RepointBaseEntries(winsock.string());
      ReorderProviderChains(folder, false);
    } else {
      InstallLayeredProvider(folder, false);
    }
    if (change.ok()) (void)change.Commit();
  }
  return ProviderChainsLead(folder);
}

bool CModel::InstallService() {
  if (keyPath_.empty()) keyPath_ = "SOFTWARE\\" + (app_ ? app_->GetProductId() : std::string(ProductId()));
  const std::string productId = keyPath_.substr(keyPath_.find('\\') + 1);
  const std::string commandLine = app_ ? app_->GetCommandLine() : std::string();
  // "/DISABLE" on the installing command line leaves the service off.
  const bool enabled = Lower(commandLine).find("disable") == std::string::npos;
  const std::filesystem::path folder = GetProgramFolder();
  const uint32_t targets = DesktopTargets();
  const unsigned parts = GetInstallParts();
  const bool machine = (parts & kMachinePart) != 0;
  const bool user = (parts & kUserPart) != 0;
  bool ok = true;
  auto failed = [&ok](const std::string& step) {
    std::fprintf(stderr, "KvUi: installation: %s\n", step.c_str());
    ok = false;
  };

  if (machine && !forced_ && !InitialiseParentalStore(productId)) failed("the parental-control store cannot be written");
  // The user's own ports first: the browsers and the session are pointed at them.
  if (user) TakeOwnPorts(false);
  if (user && tuner_) tuner_->Prepare();

  if (machine) {
    CUiRegistry key(kHklm);
    if (!key.Open(keyPath_, true)) {
      failed("the product key " + keyPath_ + " cannot be made");
      return false;
    }
    status.statusText = "Ok";
    if (!status.Save(keyPath_, kMachineRoot)) failed("the installation status cannot be written");
  }
  bound_ = true;
  settings.Load(keyPath_, kMachineRoot);

  if (machine) {
    CUiRegistry run(kHklm);
    bool written = run.Open(kRunKey, true);
    if (written) {
      try {
        run.SetString(kRunValue, UiCommand(folder, "/Automation"));
      } catch (const CUiRegException&) {
        written = false;
      }
    }
    if (!written) failed("the Run value cannot be written");
    if (!SwitchMailCheckOnIfUnset()) failed("the mail check's switch cannot be written");
  }
  if (user && (targets & kDesktopAutostart)) WriteAutostartEntry(MappedPath(folder, kUiProgram));

  if (machine && enabled) RegisterComFiles(folder, {kAddinFile}, true);

  workArea_.clear();
  bool configured = true;
  if (user && enabled) {
    configured = tuner_ && tuner_->ApplyBrowserSettings(false, true, workArea_);
    if (configured) RegisterIEMenuExt(*this);
  }
  if (user) {
    userStatus.statusText = enabled && configured ? model_strings::kEnabled : model_strings::kDisabled;
    userStatus.Save(keyPath_, kUserRoot);
  }
  if (machine) status.Save(keyPath_, kMachineRoot);

  // A failed browser configuration leaves the catalog alone (nothing points the
  // browsers at the proxy), as it leaves the status "Disabled".
  if (machine && configured && !InstallProviderChains(folder))
    failed("the layered provider is not at the head of the Winsock catalog (see logs/KvUi.log)");
  if (user && configured) {
    if ((targets & kDesktopPreload) && IsLayeredProviderInstalled()) WritePreloadEntry(WinsockLibraryPath(folder));
    if (enabled) ApplyScriptErrorsIf(settings.AdsRemoval || settings.KillPopups);
    if (enabled && settings.AccelerateFtp && tuner_) tuner_->SetFtpProxy(true);
  }

  if (machine) {
    CUiRegistry entry(kHklm);
    bool written = entry.Open(UninstallEntryKey(), true);
    try {
      if (written) entry.SetString("DisplayName", std::string(GetBrand().GetProductName()) + " (Uninstall)");
      if (written) entry.SetString("UninstallString", UiCommand(folder, "/uninstall /kvui"));
    } catch (const CUiRegException&) {
      written = false;
    }
    if (!written) failed("the Uninstall entry cannot be written");
    SetKillPopupsSelected(1);
    SetFirewallExceptions(folder);
  }
  if (user && app_) app_->AddTrayIcon();
  ReloadStatus();
  return ok && configured;
}

bool CModel::UninstallService() {
  if (keyPath_.empty()) keyPath_ = "SOFTWARE\\" + (app_ ? app_->GetProductId() : std::string(ProductId()));
  const std::string productId = keyPath_.substr(keyPath_.find('\\') + 1);
  const std::string commandLine = app_ ? Lower(app_->GetCommandLine()) : std::string();
  const bool fromEntry = commandLine.find("/uninstall") != std::string::npos;
  // An upgrade takes the old copy out for the new one to come in its place: what it set
  // up for the user (browsers, the session's entries, autostart) stays, so that a
  // running Firefox, which writes its prefs.js back when it ends, keeps the proxy, and
  // the new copy finds it all in place.
  const bool upgrade = commandLine.find("/upgrade") != std::string::npos;
  const unsigned parts = GetInstallParts();
  const bool machine = (parts & kMachinePart) != 0;
  const bool user = (parts & kUserPart) != 0;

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
  if (user && tuner_) tuner_->Prepare();

  // Another copy's proxy serves its user and is left running, unless this is a repair.
  for (int attempt = 0; user && attempt < kStopAttempts; ++attempt) {
    if (!forced_ && app_ && app_->CountActiveInstances() > 0) break;
    if (proxy_) proxy_->SetExitEvent();
    bool waited = WaitForProxyExit();
    if (!IsProxyRunning() || !waited) break;
  }

  workArea_.clear();
  if (user && !upgrade) {
    // What the product put into the session at login, read before its entries go.
    std::map<std::string, std::string> session;
    if (!forced_) {
      for (const auto& entry : {ProxyEntryPath(), PreloadEntryPath()})
        for (auto& [name, value] : SessionEnvironment::ReadEntry(entry)) session[name] = value;
    }
    // What the tuner recorded is put back whatever "DesktopTargets" says now.
    if (tuner_) tuner_->RestoreBrowserSettings(false, true, workArea_);
    if (!forced_) {
      RemovePreloadEntry();
      // The running session takes it out too, so that what the desktop starts from now
      // on goes direct.
      (void)SessionEnvironment::Withdraw(session);
    }
  }
  if (machine && !forced_ && IsLayeredProviderInstalled()) UninstallLayeredProvider();
  if (machine) {
    RegisterComFiles(folder, {kAddinFile}, false);
    CUiRegistry key(kHklm);
    // The records of what was changed stay for the new copy in an upgrade.
    for (const char* sub : {"\\NewValues\\TCP", "\\OldValues\\TCP", "\\NewValues", "\\OldValues"}) {
      if (!upgrade) key.DeleteKeyRecursive(keyPath_ + sub);
    }
    SaveParentalStoreIfIntact(productId);
    CUiRegistry run(kHklm);
    if (run.Open(kRunKey, false)) run.DeleteValue(kRunValue);
  }
  if (user) {
    if (!upgrade) RemoveAutostartEntry();
    if (app_) app_->RemoveTrayIcon();
    std::error_code ec;
    std::filesystem::remove(GetDataFolder() / "Cfg.cfg", ec);
  }
  if (machine) {
    CUiRegistry key(kHklm);
    key.DeleteKeyRecursive(UninstallEntryKey());
  }
  if (user) {
    if (!upgrade) RemoveIEMenuExt();
    if (tuner_) tuner_->ClearUserName();
  }
  if (machine) RegisterIEButton(false, "", "");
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
