#include "Manager/ModuleManager.h"

#include <signal.h>

#include <chrono>
#include <csignal>
#include <string>

#include "system/Log.h"

namespace {

std::optional<kv::NamedEvent> CreateEvent(const char* name, bool initially_set) {
  auto e = kv::NamedEvent::Create(name, kv::NamedEvent::ResetMode::kManual, initially_set);
  if (!e) {
    Log::Get().Print(Log::kAlways, "is$ue: can not create event %s: %s\n", name, e.error().message().c_str());
    throw ThrowIssue(0, "Manager\\ModuleManager", 60);
  }
  return std::move(*e);
}

volatile std::sig_atomic_t g_stop_signal = 0;

void OnStopSignal(int) { g_stop_signal = 1; }

bool IsSet(std::optional<kv::NamedEvent>& e) {
  return e && e->Wait(std::chrono::milliseconds(0)) == kv::ObjectWaitResult::kSignaled;
}

}  // namespace

ModuleManager::ModuleManager(ClientLibrary& library) : library_(library) {
  exit_ = CreateEvent(kExitEvent, false);
  parameters_changed_ = CreateEvent(kParametersChangedEvent, false);
  hands_off_ = CreateEvent(kHandsOffEvent, false);
  kv6199_ = CreateEvent(kPassThroughEvent, true);
  kv6198_ = CreateEvent(kProxyEvent, true);
}

void ModuleManager::Init() {}

void ModuleManager::SignalEvents() { (void)kv6198_->Set(); }

void ModuleManager::Poll() {
  if (IsSet(parameters_changed_)) {
    Log::Get().Print(62, "CheckChangedParameters II\n");
    (void)parameters_changed_->Reset();
  }
  if (IsSet(hands_off_)) {
    (void)hands_off_->Reset();
    Log::Get().Print(62, "CheckHandsoffUrl: %s\n", "null");
  }
}

void ModuleManager::Configure() {}

void ModuleManager::AddSample(Transaction&) {}

void ModuleManager::ShowSpeed(int) {}

int ModuleManager::LibraryStart() {
  int r = library_.InitKVRCLNT();
  library_started_ = r == 0;
  return r;
}

void ModuleManager::LibraryStop() {
  if (!library_started_) return;
  library_started_ = false;
  library_.ShutdownKVRCLNT();
}

void ModuleManager::ShowState(int count) {
  bool active = count > 0;
  if (active == last_state_) return;
  last_state_ = active;
  library_.ShowState(active ? 1 : 0);
}

void ModuleManager::RestartProxy() {
  library_.ShowState(0);
  library_.RestartProxy();
}

bool ModuleManager::ShouldExit() { return g_stop_signal != 0 || IsSet(exit_); }

void ModuleManager::InstallStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = &OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

void ModuleManager::AskDisable1(const char* text) { library_.AskDisable1(text); }
