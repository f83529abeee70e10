// The model's control of the proxy program: start, restart, watch, stop, and the
// notice of saved settings.
#include <strings.h>

#include <cstdio>

#include "KvUi/settings/CModel.h"
#include "KvUi/settings/ModelStrings.h"
#include "common/WindowsFileName.h"
#include "platform/UserPorts.h"

namespace kv {

namespace {
constexpr const char* kProxyProgram = "KvClient.exe";
}

bool CModel::TakeOwnPorts(bool repoint) {
  auto taken = UserPorts::Take();
  if (!taken) {
    std::fprintf(stderr, "KvUi: no pair of ports is free for this user's proxy: %s\n", taken.error().message().c_str());
    return false;
  }
  if (!taken->changed) return true;
  std::fprintf(stderr, "KvUi: this user's proxy takes the ports %u and %u%s\n", taken->pair.proxy,
               taken->pair.passThrough, taken->claimed ? "" : " (not claimed: no claims folder this user may write)");
  if (!repoint || keyPath_.empty() || !tuner_) return true;
  // Browsers that this user had pointed at the proxy follow it to its own ports.
  userStatus.Load(keyPath_, kUserRoot);
  if (strcasecmp(userStatus.statusText.c_str(), model_strings::kEnabled) != 0) return true;
  tuner_->Prepare();
  workArea_.clear();
  tuner_->RestoreBrowserSettings(false, false, workArea_);
  workArea_.clear();
  if (!tuner_->ApplyBrowserSettings(false, false, workArea_))
    std::fprintf(stderr, "KvUi: the browsers could not be pointed at the ports %u and %u: %s\n", taken->pair.proxy,
                 taken->pair.passThrough, workArea_.c_str());
  tuner_->ClearProfileCache();
  return true;
}

bool CModel::StartProxy() {
  if (app_) {
    app_->HandleInstanceNotification();
    if (app_->IsOtherInstanceListed()) return true;  // the other copy's proxy serves
  }
  auto program = FindMappedFile(GetProgramFolder(), kProxyProgram);
  if (!program) return false;
  if (IsProxyRunning()) return true;
  TakeOwnPorts(true);
  if (proxy_) proxy_->Start(*program);
  if (app_) app_->PublishInstanceState(false);
  return true;
}

bool CModel::WaitForProxyExit() {
  if (!proxy_) return true;
  return proxy_->WaitForExit(exitWait_) != ProxyWaitResult::kInterrupted;
}

bool CModel::RestartProxy() {
  if (!active_) return false;
  if (app_ && app_->IsOtherInstanceListed()) return true;
  // A proxy that still runs is asked to end first, also one that an earlier copy of
  // the user interface started and this one does not hold.
  if (proxy_ && proxy_->IsAnyProxyRunning()) proxy_->SetExitEvent();
  if (!WaitForProxyExit()) return false;
  if (IsProxyRunning()) return false;
  auto program = FindMappedFile(GetProgramFolder(), kProxyProgram);
  if (!program || !proxy_) return false;
  TakeOwnPorts(true);
  bool started = proxy_->Start(*program);
  if (app_) app_->PublishInstanceState(false);
  return started;
}

bool CModel::IsProxyRunning() {
  if (proxy_ && proxy_->HeldProcessId() != 0) {
    if (proxy_->IsHeldProcessRunning()) return true;
    if (app_) app_->OnProxyEnded();
    return false;
  }
  if (app_ && app_->IsOtherInstanceListed()) return true;
  // A proxy this copy does not hold (an earlier copy started it) runs as well.
  return proxy_ && proxy_->IsAnyProxyRunning();
}

bool CModel::StopProxy(bool force) {
  if (!force && !forced_ && app_ && app_->CountActiveInstances() > 0) return true;
  if (proxy_) proxy_->SetExitEvent();
  return WaitForProxyExit() && !IsProxyRunning();
}

bool CModel::NotifyParametersChanged() {
  if (app_) app_->TouchInstance();
  return proxy_ && proxy_->SetParametersChanged();
}

}  // namespace kv
