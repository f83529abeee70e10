// The model's setters, the pop-up choice, switching the product off, and the browser
// and system entries that the actions write.
#include <strings.h>

#include <cstdlib>

#include "KvUi/settings/CModel.h"
#include "KvUi/settings/ModelStrings.h"
#include "common/Brand.h"
#include "common/CUiRegistry.h"
#include "common/ProductLayout.h"
#include "common/WindowsFileName.h"

namespace kv {
namespace {

constexpr int kHklm = 0;
constexpr int kHkcu = 2;
constexpr const char* kAddinFile = "KvrlnBrsrCtrl.dll";
constexpr const char* kButtonKey =
    "Software\\Microsoft\\Internet Explorer\\Extensions\\{4BFC4235-AA61-424B-B4ED-DFD95C76426A}";
constexpr const char* kMenuExtKey = "Software\\Microsoft\\Internet Explorer\\MenuExt\\";

// Runs one registry step and swallows a CUiRegException it throws, so that one failed read or
// write does not stop the steps after it; any other exception still propagates.
template <typename F>
void Guarded(F&& step) {
  try {
    step();
  } catch (const CUiRegException&) {
  }
}

// Copies the value when it differs; true when it did.
bool Take(int32_t& field, int32_t value) {
  if (field == value) return false;
  field = value;
  return true;
}

// The MenuExt subkey is named by the full-quality menu text. RegisterIEMenuExt writes this same
// key and RemoveIEMenuExt deletes it.
std::string MenuExtKey() { return std::string(kMenuExtKey) + model_strings::kShowFullQuality; }

}  // namespace

// A null tuner_ makes this a no-op even when the condition holds.
void CModel::ApplyScriptErrorsIf(bool condition) {
  if (condition && tuner_) tuner_->ApplyScriptErrorSettings();
}

// Saves to the machine root only when the model is bound. The false return lets the setters skip
// the proxy notice for an unbound model.
bool CModel::SaveSettingsIfInstalled() {
  if (!bound_) return false;
  settings.Save(keyPath_, kMachineRoot);
  return true;
}

// A null v only re-saves the current settings. Otherwise each field is copied with Take, and
// crossing the ImageLoss threshold of 2 adds or removes the browser menu entry: 1 to 3 registers
// it, 3 to 0 removes it, and 2 to 3 does neither.
void CModel::ApplySettings(IModelPage* page, const MainPageValues* v) {
  if (!v) {
    settings.Save(keyPath_, kMachineRoot);
    return;
  }
  int32_t oldLoss = settings.ImageLoss;
  bool changed = false;
  changed |= Take(settings.EnableAcceleration, v->EnableAcceleration);
  changed |= Take(settings.AdsRemoval, v->AdsRemoval);
  changed |= Take(settings.KillPopups, v->KillPopups);
  changed |= Take(settings.StopAnimation, v->StopAnimation);
  changed |= Take(settings.StopFlashAnimation, v->StopFlashAnimation);
  changed |= Take(settings.ImageLoss, v->ImageLoss);
  if (oldLoss < 2 && settings.ImageLoss >= 2) RegisterIEMenuExt(*this);
  if (oldLoss >= 2 && settings.ImageLoss < 2) RemoveIEMenuExt();
  // Nothing is saved or notified when no field differed.
  if (!changed) return;
  bool adsOrPopups = settings.AdsRemoval || settings.KillPopups;
  // A bound model refreshes the other pages, saves, applies script errors only while active, and
  // tells the proxy. An unbound one only saves, and applies script errors whenever ads or pop-ups
  // are on.
  if (bound_) {
    UpdatePagesExcept(page);
    settings.Save(keyPath_, kMachineRoot);
    ApplyScriptErrorsIf(active_ && adsOrPopups);
    NotifyParametersChanged();
  } else {
    settings.Save(keyPath_, kMachineRoot);
    ApplyScriptErrorsIf(adsOrPopups);
  }
}

// Adv110 and Adv143 both follow the single IncomingMail value. Only an FTP change goes further
// than the save, and nothing beyond the comparison happens when the model is not bound.
void CModel::SetAdvancedOptions(IModelPage* page, const AdvancedPageValues* v) {
  if (!v) {
    settings.Save(keyPath_, kMachineRoot);
    return;
  }
  bool changed = false;
  changed |= Take(settings.Adv110, v->IncomingMail);
  changed |= Take(settings.Adv143, v->IncomingMail);
  changed |= Take(settings.Adv25, v->Adv25);
  changed |= Take(settings.Adv119, v->Adv119);
  bool ftpChanged = Take(settings.AccelerateFtp, v->AccelerateFtp);
  if (!(changed || ftpChanged) || !SaveSettingsIfInstalled()) return;
  // Passive mode is pushed to the browser only while active, but the proxy is told of an FTP
  // change even when inactive.
  if (ftpChanged && active_) SetFtpPassiveMode(settings.AccelerateFtp != 0, tuner_);
  if (ftpChanged) NotifyParametersChanged();
}

void CModel::SetPrivacyOptions(IModelPage* page, const PrivacyPageValues* v) {
  if (!v) {
    settings.Save(keyPath_, kMachineRoot);
    return;
  }
  bool changed = false;
  changed |= Take(settings.MaximumPrivacy, v->MaximumPrivacy);
  changed |= Take(settings.TLog, v->TLog);
  // The proxy hears of a change only when the save happened, that is, when the model is bound.
  if (changed && SaveSettingsIfInstalled()) NotifyParametersChanged();
}

void CModel::SetAdBlockOptions(IModelPage* page, const AdBlockPageValues* v) {
  if (!v) {
    settings.Save(keyPath_, kMachineRoot);
    return;
  }
  bool changed = false;
  changed |= Take(settings.KillPopups, v->KillPopups);
  changed |= Take(settings.PopupAggress, v->PopupAggress);
  changed |= Take(settings.AdsRemoval, v->AdsRemoval);
  changed |= Take(settings.Aggressiveness, v->Aggressiveness);
  changed |= Take(settings.BlockSoundEnable, v->BlockSoundEnable);
  if (!changed || !SaveSettingsIfInstalled()) return;
  // Here script errors follow KillPopups alone, not AdsRemoval, and only while active.
  ApplyScriptErrorsIf(active_ && settings.KillPopups);
  NotifyParametersChanged();
}

void CModel::SetSpywareOptions(IModelPage* page, const SpywarePageValues* v) {
  if (!v) {
    settings.Save(keyPath_, kMachineRoot);
    return;
  }
  bool changed = false;
  changed |= Take(settings.SLog, v->SLog);
  changed |= Take(settings.PeriodicScan, v->PeriodicScan);
  changed |= Take(settings.FwKill, v->FwKill);
  // Spyware options are only saved: no page refresh and no proxy notice follow.
  if (changed) SaveSettingsIfInstalled();
}

// Choice 0 turns pop-up killing off outright. Any other choice sets KillPopups only the first
// time, and once a KillPopupsSelected value can be read the current setting stays. The first time,
// choice 2 copies AdsRemoval, choice 3 gives 0 and any other choice gives 1. The flag is then
// written so that later calls keep the setting. The settings are saved either way.
void CModel::ApplyKillPopupsChoice(int choice) {
  killPopupsChoice_ = choice;
  int32_t before = settings.KillPopups;
  if (choice == 0) {
    settings.KillPopups = 0;
  } else {
    bool chosenBefore = false;
    CUiRegistry key(kHklm);
    // chosenBefore turns true only when GetDword returns without throwing. A missing value throws,
    // and Guarded swallows it.
    if (key.Open(keyPath_, false)) Guarded([&] {
        key.GetDword("KillPopupsSelected");
        chosenBefore = true;
      });
    if (!chosenBefore) {
      settings.KillPopups = choice == 2 ? settings.AdsRemoval : choice == 3 ? 0 : 1;
      SetKillPopupsSelected(1);
    }
  }
  settings.Save(keyPath_, kMachineRoot);
  ApplyScriptErrorsIf(settings.KillPopups != 0);
  // The instance and the proxy are touched only when the value actually changed.
  if (settings.KillPopups != before) {
    if (app_) app_->TouchInstance();
    if (proxy_) proxy_->SetParametersChanged();
  }
}

void CModel::SetKillPopupsSelected(uint32_t value) {
  CUiRegistry key(kHklm);
  if (key.Open(keyPath_, false)) Guarded([&] { key.SetDword("KillPopupsSelected", value); });
}

// Up to three rounds ask the proxy to exit. A round stops early when no proxy runs, or when other
// instances are active and the switch-off is not forced; in that case the proxy is left running.
void CModel::Disable() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!IsProxyRunning()) break;
    if (!forced_ && app_ && app_->CountActiveInstances() > 0) break;
    if (proxy_) proxy_->SetExitEvent();
    if (WaitForProxyExit() && !IsProxyRunning()) break;
  }
  // The per-user teardown runs only when a product key path is known. It restores browser
  // settings, marks the status disabled, removes the menu entry and user name, makes the model
  // inactive and unregisters the add-in.
  if (!keyPath_.empty()) {
    workArea_.clear();
    if (tuner_) tuner_->RestoreBrowserSettings(false, false, workArea_);
    // The per-user "State" is what says enabled for this user: it is what goes off.
    userStatus.statusText = model_strings::kDisabled;
    userStatus.Save(keyPath_, kUserRoot);
    RemoveIEMenuExt();
    ReloadStatusViews();
    if (tuner_) tuner_->ClearUserName();
    SetActive(false);
    RegisterComFiles(GetProgramFolder(), {kAddinFile}, false);
  }
  // Status and tray icon are refreshed whether or not a key path exists.
  ReloadStatus();
  if (app_) app_->RefreshTrayIcon();
}

// The add-in counts as present only when the browser's Version value parses to exactly 5.0 and the
// add-in file exists in the program folder's layout. For example, "5.00.2919" parses to 5.0 and
// the file is checked, while "6.0" leaves the result false. The result is also kept in
// browserAddinPresent_.
bool CModel::IsBrowserAddinPresent() {
  browserAddinPresent_ = false;
  CUiRegistry key(kHklm);
  std::string version;
  if (key.Open("SOFTWARE\\Microsoft\\Internet Explorer", false))
    Guarded([&] { version = key.GetString("Version"); });
  if (!version.empty() && std::strtod(version.c_str(), nullptr) == 5.0)
    browserAddinPresent_ = std::filesystem::exists(ProductLayoutOfProgramFolder(GetProgramFolder()).File(kAddinFile));
  return browserAddinPresent_;
}

// Removing deletes the whole button key. Adding opens it with creation and writes each string
// separately, so one failed write does not stop the rest.
void RegisterIEButton(bool add, const std::string& iconPath, const std::string& buttonText) {
  CUiRegistry key(kHklm);
  if (!add) {
    key.DeleteKeyRecursive(kButtonKey);
    return;
  }
  if (!key.Open(kButtonKey, true)) return;
  const std::pair<const char*, std::string> values[] = {
      {"ButtonText", buttonText},
      {"clsid", "{1FBA04EE-3024-11D2-8F1F-0000F87ABD16}"},
      {"ClsidExtension", "{EF6B5EA3-1D0A-4DEC-A58F-295CF211C210}"},
      {"Default Visible", "YES"},
      {"HotIcon", iconPath},
      {"Icon", iconPath},
  };
  for (const auto& value : values) Guarded([&] { key.SetString(value.first, value.second); });
}

// Written under the current user's hive only while ImageLoss is 2 or more. The default value
// points at a resource inside the add-in file, and contexts is set to 2.
void RegisterIEMenuExt(CModel& model) {
  if (model.settings.ImageLoss < 2) return;
  CUiRegistry key(kHkcu);
  if (!key.Open(MenuExtKey(), true)) return;
  std::string addin = ProductLayoutOfProgramFolder(model.GetProgramFolder()).File(kAddinFile).string();
  Guarded([&] { key.SetString("", "res://" + addin + "/IDR_HTML2"); });
  Guarded([&] { key.SetDword("contexts", 2); });
}

void RemoveIEMenuExt() {
  CUiRegistry key(kHkcu);
  key.DeleteKeyRecursive(MenuExtKey());
}

// For each SYSTEM subkey whose name starts with ControlSet or equals CurrentControlSet
// (case-insensitive), the proxy program is authorized and the three listed ports are opened in the
// standard profile. The enumeration key is closed before the per-set keys are opened.
void SetFirewallExceptions(const std::filesystem::path& programFolder) {
  CUiRegistry system(kHklm);
  if (!system.Open("SYSTEM", false)) return;
  std::list<std::string> sets;
  system.EnumSubKeys(sets);
  system.Close();
  const std::string display = GetBrand().GetProductName();
  const std::string program = MappedPath(programFolder, "KvClient.exe").string();
  for (const auto& set : sets) {
    if (strncasecmp(set.c_str(), "ControlSet", 10) != 0 && strcasecmp(set.c_str(), "CurrentControlSet") != 0)
      continue;
    std::string base = "SYSTEM\\" + set + "\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\StandardProfile";
    CUiRegistry apps(kHklm);
    if (apps.Open(base + "\\AuthorizedApplications\\List", true))
      Guarded([&] { apps.SetString(program, program + ":*:Enabled:" + display); });
    CUiRegistry ports(kHklm);
    if (ports.Open(base + "\\GloballyOpenPorts\\List", true)) {
      for (const char* port : {"6198:TCP", "3126:TCP", "3128:TCP"})
        Guarded([&] { ports.SetString(port, std::string(port) + ":*:Enabled:" + display); });
    }
  }
}

// The value is set only when the Ftp key already exists, since it is opened without creating. The
// tuner's FTP proxy follows only when its connection-settings check passes.
void SetFtpPassiveMode(bool on, ITuner* tuner) {
  CUiRegistry key(kHkcu);
  if (key.Open("Software\\Microsoft\\Ftp", false)) Guarded([&] { key.SetString("Use PASV", on ? "yes" : "no"); });
  key.Close();
  if (tuner && tuner->CheckConnectionSettings()) tuner->SetFtpProxy(on);
}

}  // namespace kv
