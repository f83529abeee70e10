/*
 * Starts, tracks and stops the KvClient proxy and signals it through named events. Start reaps any
 * ended child it holds, refuses for root of an installed machine, and otherwise launches the
 * program with "-ok" and keeps the Process. Whether a proxy runs is judged by the exit event
 * alone, so one started elsewhere also counts. Stop sets that event and polls both the held child
 * and the event until both are gone or the deadline passes, letting the caller's loop run between
 * polls.
 */
#include "KvUi/shell/ProxyControl.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <thread>

#include "common/ProductLayout.h"
#include "platform/NamedEvent.h"
#include "platform/Paths.h"

namespace kv {

// An empty folder is replaced by the running product layout's programs folder.
ProxyControl::ProxyControl(std::filesystem::path program_folder, Pump pump)
    : folder_(program_folder.empty() ? RunningProductLayout().programs : std::move(program_folder)),
      pump_(std::move(pump)) {}

ProxyControl::~ProxyControl() = default;

std::filesystem::path ProxyControl::ProgramFile() const { return folder_ / kProgramName; }

// All three must hold: effective user id 0, no root override set, and a machine-wide install.
bool IsRootOfInstalledMachine() { return ::geteuid() == 0 && RootOverride().empty() && MachineWideInstalled(); }

bool ProxyControl::Start() {
  // Dropping an ended child first means a proxy that died is not mistaken for one this object
  // still holds.
  ReapEnded();
  if (IsRunning()) return true;
  if (IsRootOfInstalledMachine()) {
    std::fprintf(stderr, "KvUi: the proxy does not run as root: it runs for each desktop user, from their login\n");
    return false;
  }
  ProcessStart start;
  start.program = ProgramFile();
  start.args = {"-ok"};
  auto p = Process::Start(start);
  if (!p.ok()) return false;
  process_ = std::make_unique<Process>(std::move(*p));
  return true;
}

bool ProxyControl::IsRunning() const { return NamedEvent::Open(kExitEvent).ok(); }

bool ProxyControl::Stop(std::chrono::milliseconds timeout) {
  // A proxy still starting has no exit event yet: it is set as soon as it is there.
  bool asked = false;
  auto ask = [&] {
    if (asked) return;
    auto exit_event = NamedEvent::Open(kExitEvent);
    // Counts as asked only when Set returns a falsy value, so a failed Set is tried again on the
    // next pass.
    if (exit_event.ok()) asked = !exit_event->Set();
  };  // our handle goes at once, or the event would outlive the proxy
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ask();
    bool held_running = process_ && process_->IsRunning();
    // Both must be gone: a held child that has dropped the event but not yet exited still keeps
    // the loop going.
    if (!held_running && !IsRunning()) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A zero timeout checks once; with 120 ms the waits are 50, 50, then 20 ms.
    if (left.count() <= 0) return false;
    Wait(std::min(left, std::chrono::milliseconds(50)));
  }
  process_.reset();
  return true;
}

bool ProxyControl::NotifyParametersChanged() {
  auto ev = NamedEvent::Open(kParametersChangedEvent);
  return ev.ok() && !ev->Set();
}

ProcessId ProxyControl::pid() const { return process_ ? process_->pid() : 0; }

void ProxyControl::ReapEnded() {
  if (process_ && !process_->IsRunning()) process_.reset();
}

// Prefers the caller's pump, then a local Qt event loop quit by a single-shot timer, and otherwise
// blocks the thread.
void ProxyControl::Wait(std::chrono::milliseconds slice) {
  if (pump_) {
    pump_(slice);
  } else if (QCoreApplication::instance()) {
    QEventLoop loop;
    QTimer::singleShot(slice, &loop, &QEventLoop::quit);
    loop.exec();
  } else {
    std::this_thread::sleep_for(slice);
  }
}

}  // namespace kv
