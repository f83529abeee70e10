// The application object's side of the channel between the copies of several logons.
#include <pwd.h>
#include <unistd.h>

#include "KvUi/shell/CInstanceChannel.h"
#include "KvUi/shell/CUiApp.h"
#include "KvUi/shell/KvrNotifier.h"
#include "platform/Process.h"

namespace kv {
namespace {

// The effective user's login name from the password database, or the numeric uid as decimal text
// when getpwuid finds no entry for it.
std::string LogonName() {
  if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return std::to_string(::geteuid());
}

}  // namespace

// Yields 1 only while a model port exists and reports its proxy running, else 0; this is the value
// kept in the shared self.state.
int CUiApp::ProxyState() const { return ports_.model && ports_.model->IsProxyRunning() ? 1 : 0; }

void CUiApp::StartInstanceChannel() {
  // Returns at once when a channel already exists or the multi-logon switch is off, so calling it
  // again does nothing.
  if (channel_ || !MultiLogonSwitch()) return;
  // The listener posts from its own thread: it gets the window's id, not the window.
  const WindowId window = notifier_ ? notifier_->id() : WindowId();
  const uint32_t message = ui_message_;
  auto channel = std::make_unique<CInstanceChannel>(
      LogonName(), static_cast<uint32_t>(CurrentProcessId()), [window, message](int code, int64_t value) {
        // Events are dropped when there was no notifier window at start, and a failed post is
        // ignored.
        if (!window.empty()) (void)MessageChannel::Post(window, message, code, value);
      });
  (void)channel->StartListener();
  // If Open fails, the listener started above is stopped again and channel_ stays null, so every
  // other method here returns early.
  if (!channel->Open(false, 0)) {
    channel->StopListener();
    return;
  }
  channel_ = std::move(channel);
}

void CUiApp::CloseChannel(bool stop_all_copies) {
  if (channel_) channel_->StopListener();
  // Also from a job of the command line, which runs before any channel is made.
  if (stop_all_copies && MultiLogonSwitch()) CInstanceChannel::StopAllCopies();
  if (!channel_) return;
  channel_->Destroy();
  channel_.reset();
}

// Clearing the active flag also gives up the active role, but setting it takes no role; the entry
// is stored and others notified only when the proxy state changed or `force` is set.
void CUiApp::PublishInstanceState(bool force) {
  if (!channel_) return;
  UiXpData& self = channel_->self();
  if (ports_.model && ports_.model->IsActive()) {
    self.flags |= UiXpData::kActive;
  } else {
    self.flags &= ~UiXpData::kActive;
    channel_->SetActiveRole(false);
  }
  const auto state = static_cast<uint32_t>(ProxyState());
  if (state != self.state || force) {
    self.state = state;
    channel_->Store();
    channel_->NotifyOthers();
  }
}

void CUiApp::PublishStateIfChanged() {
  if (!channel_) return;
  const auto state = static_cast<uint32_t>(ProxyState());
  if (state == channel_->self().state) return;
  channel_->self().state = state;
  channel_->Store();
  channel_->NotifyOthers();
}

// True when any other copy publishes a nonzero state; then, if this copy's own proxy is off, its
// active role follows its model's activity.
bool CUiApp::SyncInstances() {
  if (!channel_) return false;
  bool served = false;
  for (const auto& e : channel_->entries())
    if (!e.IsSameCopy(channel_->self()) && e.state != 0) served = true;
  if (served && ProxyState() == 0) channel_->SetActiveRole(ports_.model && ports_.model->IsActive());
  return served;
}

void CUiApp::SetInstanceActive(bool on) {
  if (!channel_) return;
  UiXpData& self = channel_->self();
  self.flags = on ? (self.flags | UiXpData::kActive) : (self.flags & ~UiXpData::kActive);
  channel_->SetActiveRole(on);
  channel_->Store();
  channel_->NotifyOthers();
}

void CUiApp::TouchInstance() {
  if (!channel_) return;
  // Seconds since the epoch, cut to 32 bits.
  channel_->stamp = static_cast<uint32_t>(::time(nullptr));
  channel_->Store();
  channel_->NotifyOthers();
}

int CUiApp::CountActiveInstances() { return channel_ ? channel_->CountActive() : 0; }

void CUiApp::OnInstance(int64_t) { OnInstanceNotification(false); }

void CUiApp::OnInstanceNotification(bool skip_actions) {
  if (!channel_ || leaving_) return;
  // The entries are reloaded first; with `skip_actions` the call ends after that reload.
  channel_->Load();
  if (skip_actions || !ports_.model) return;
  bool any_active = false;
  for (const auto& e : channel_->entries())
    any_active = any_active || (e.IsSameCopy(channel_->self()) ? channel_->self() : e).IsActive();
  if (any_active) {
    // A copy that already serves keeps this one from starting its own proxy.
    if (!SyncInstances()) (void)ports_.model->StartProxy();
  } else if (ProxyState() != 0) {
    // Up to three stop attempts, ending early once the proxy reports stopped; the new state is
    // then published if it changed.
    for (int i = 0; i < 3 && ProxyState() != 0; ++i) StopProxy(true);
    PublishStateIfChanged();
  }
}

}  // namespace kv
