/*
 * Loads the product's records from the registry under a key path built from the product id, tracks
 * whether the product is installed (bound) and active for this user, and passes each change on to
 * the registered pages and views. LoadFromRegistry sets the key path and the bound flag; until it
 * has found the product bound, ReloadStatus returns at once. The active flag changes only through
 * SetActive or LoadFromRegistry's reset, and SetActive tells the application only when the flag
 * really flips.
 */
#include "KvUi/settings/CModel.h"

#include <strings.h>

#include <algorithm>

#include "KvUi/settings/ModelStrings.h"
#include "common/WindowsFileName.h"
#include "platform/Paths.h"

namespace kv {
namespace {

// Compares ignoring ASCII case, so "ok", "OK" and "Ok" all match.
bool EqualNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

template <typename T>
void AddOnce(std::vector<T*>& list, T* item) {
  // Null items and items already listed are ignored, so a page or view registered twice is
  // refreshed only once.
  if (item && std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

template <typename T>
void RemoveFirst(std::vector<T*>& list, T* item) {
  // Removes only the first match; an item that is not listed is left alone.
  auto it = std::find(list.begin(), list.end(), item);
  if (it != list.end()) list.erase(it);
}

}  // namespace

CModel::CModel(IUiApp* app) : app_(app) {}

// The proxy itself is left running: the model only forgets it.
CModel::~CModel() = default;

CModel& GetModel() {
  // Built on the first call with no application attached; SetApp supplies one later.
  static CModel model;
  return model;
}

const std::filesystem::path& CModel::GetProgramFolder() {
  // Resolved once and cached; a folder given to SetProgramFolder beforehand is kept. An empty
  // result is resolved again on the next call.
  if (programFolder_.empty()) programFolder_ = ProgramFolder();
  return programFolder_;
}

const std::filesystem::path& CModel::GetDataFolder() {
  if (dataFolder_.empty()) dataFolder_ = DataFolder();
  return dataFolder_;
}

std::string CModel::GetSuppressedPopupText() const { return std::to_string(status.suppressedPopups); }

bool CModel::IsStatusOk() const {
  // True for "Ok" or the enabled text in the per-user status, case ignored; any other text,
  // including the default disabled text, counts as inactive.
  return EqualNoCase(userStatus.statusText, "Ok") || EqualNoCase(userStatus.statusText, model_strings::kEnabled);
}

bool CModel::IsActiveStatusText() const { return IsStatusOk(); }

bool CModel::LoadFromRegistry() {
  // The key path is built only once, from the application's product id or, without an application,
  // the default one.
  if (keyPath_.empty()) {
    keyPath_ = "SOFTWARE\\";
    keyPath_ += app_ ? app_->GetProductId() : ProductId();
  }
  settings.Load(keyPath_, kMachineRoot);
  status.Load(keyPath_, kMachineRoot);
  userStatus.Load(keyPath_, kUserRoot);
  // Bound means the machine status has some text and it is not the not-installed text; an empty or
  // missing "Status" value counts as not installed.
  bound_ = !status.statusText.empty() && !EqualNoCase(status.statusText, model_strings::kNotInstalled);
  if (bound_) {
    // Cleared for "Enabled" so that ReloadStatus below sees the change and tells the
    // application.
    active_ = !EqualNoCase(userStatus.statusText, model_strings::kEnabled);
    if (app_) app_->AddTrayIcon();
  } else {
    // Unbound: ReloadStatus below returns at once, so the flag is set here directly and the
    // application is not told.
    active_ = IsActiveStatusText();
  }
  ReloadStatus();
  return bound_;
}

void CModel::ReloadStatus() {
  // Without a bound product the key path may be unset, so nothing is reloaded.
  if (!bound_) return;
  status.Load(keyPath_, kMachineRoot);
  userStatus.Load(keyPath_, kUserRoot);
  SetActive(IsActiveStatusText());
}

void CModel::SetActive(bool active) {
  // Repeating the current value does nothing, so the tray and the instance are touched only on a
  // real change.
  if (active == active_) return;
  active_ = active;
  if (app_) {
    app_->RefreshTrayIcon();
    app_->SetInstanceActive(active);
  }
}

void CModel::ReloadStatusViews() {
  userStatus.Load(keyPath_, kUserRoot);
  // Iterates over a copy, so a view that registers or unregisters during Refresh cannot invalidate
  // the loop.
  for (IModelView* view : std::vector<IModelView*>(views_)) {
    if (view->GetTemplateId() == kStatusViewId) view->Refresh();
    if (app_) app_->RefreshTrayIcon();
  }
}

void CModel::SetSpeed(int speed) {
  bool changed = false;
  // The record reports whether the speed actually differed; an unchanged speed refreshes nothing.
  status.SetSpeed(speed, changed);
  if (!changed) return;
  if (settings.DetailedStatus && app_) app_->RefreshTrayIcon();
  for (IModelView* view : std::vector<IModelView*>(views_))
    if (view->GetTemplateId() == kStatusViewId) view->Refresh();
}

void CModel::CountSuppressedPopup(int value) {
  // A negative value resets the count to zero; any other value adds exactly one, whatever its
  // size.
  if (value < 0)
    status.suppressedPopups = 0;
  else
    ++status.suppressedPopups;
  for (IModelView* view : std::vector<IModelView*>(views_)) {
    int id = view->GetTemplateId();
    if (id == kAdBlockViewId || id == kStatusViewId) view->Refresh();
  }
}

void CModel::UpdatePagesExcept(IModelPage* page) {
  // The page that made the change is skipped; every other page rereads the model.
  for (IModelPage* p : std::vector<IModelPage*>(pages_))
    if (p != page) p->RefreshFromModel();
}

void CModel::NotifyRecordsExcept(IModelView* view) {
  if (app_) app_->RefreshTrayIcon();
  for (IModelView* v : std::vector<IModelView*>(views_))
    if (v != view) v->Refresh();
}

void CModel::ClearStatusTexts() {
  for (IModelPage* p : pages_)
    if (p->HasWindow()) p->SetStatusText("");
}

void CModel::AddPage(IModelPage* page) { AddOnce(pages_, page); }
void CModel::RemovePage(IModelPage* page) { RemoveFirst(pages_, page); }
void CModel::AddView(IModelView* view) { AddOnce(views_, view); }
void CModel::RemoveView(IModelView* view) { RemoveFirst(views_, view); }

bool CModel::Enable() {
  if (!LoadFromRegistry()) return false;
  if (!keyPath_.empty()) {
    TakeOwnPorts(false);
    if (tuner_) tuner_->Prepare();
    workArea_.clear();
    // Configured is true only when a tuner exists, so the uses of tuner_ after the failure branch
    // need no null test.
    bool configured = tuner_ && tuner_->ApplyBrowserSettings(false, false, workArea_);
    if (!configured) {
      // The browsers were not pointed at the proxy: the product stays off and the
      // status text stays as it was.
      if (tuner_) tuner_->ClearProfileCache();
      ReloadStatus();
      if (app_) app_->RefreshTrayIcon();
      return false;
    }
    // Written only after the browsers are configured, so a failure leaves the stored "State"
    // untouched.
    userStatus.statusText = model_strings::kEnabled;
    userStatus.Save(keyPath_, kUserRoot);
    RegisterIEMenuExt(*this);
    ReloadStatusViews();
    if (settings.AccelerateFtp) SetFtpPassiveMode(true, tuner_);
    tuner_->ClearProfileCache();
    SetActive(true);
    if (settings.AdsRemoval || settings.KillPopups) tuner_->ApplyScriptErrorSettings();
    RegisterComFiles(GetProgramFolder(), {"KvrlnBrsrCtrl.dll"}, true);
  }
  ReloadStatus();
  // Reached on both the configured path and an empty key path; the proxy is started only if it is
  // not already running.
  if (!IsProxyRunning()) RestartProxy();
  if (app_) app_->RefreshTrayIcon();
  return active_;
}

bool CModel::CheckSettingsKey() {
  // A separate record, so the check leaves the model's own settings unchanged; true only when the
  // product key opens.
  CSettings probe;
  if (keyPath_.empty()) return false;
  return probe.Load(keyPath_, kMachineRoot);
}

}  // namespace kv
