/*
 * Tracks the proxy process this object started through a pidfd and waits on it. Start records the
 * new process and waits briefly for it to be ready; IsHeldProcessRunning and WaitForExit find out
 * whether it ended and have the shell's control collect it. Without a held process, because a
 * proxy was already running, the waits use the shell's running check instead. When a Qt
 * application exists, the waits run a local event loop; otherwise they sleep or poll in short
 * slices.
 */
#include "KvUi/settings/ShellProxyControl.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <thread>

#include "platform/NamedEvent.h"

namespace kv {
namespace {

// Return codes of the local event loop; any other is a quit request of the program.
constexpr int kLoopEnded = 0x7E01;
constexpr int kLoopTimedOut = 0x7E02;
constexpr std::chrono::milliseconds kPollSlice{20};

bool IsReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // The zero timeout makes this a check that does not block; a pidfd becomes readable once its
  // process has exited.
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

ShellProxyControl::~ShellProxyControl() { Forget(); }

void ShellProxyControl::Forget() {
  if (pidFd_ >= 0) ::close(pidFd_);
  pidFd_ = -1;
  heldPid_ = 0;
}

bool ShellProxyControl::HeldProcessEnded() const { return pidFd_ < 0 || IsReadable(pidFd_); }

bool ShellProxyControl::Start(const std::filesystem::path& /*program*/) {
  Forget();
  if (!control_.Start()) return false;
  heldPid_ = control_.pid();
  if (heldPid_ == 0) return true;  // a proxy ran already
  // If pidfd_open fails, pidFd_ stays negative, and HeldProcessEnded then reports the process as
  // already ended, which stops the wait below.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, heldPid_, 0));
  // The proxy's start-up: until it is ready or has ended, at most kStartWait.
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline && !control_.IsRunning() && !HeldProcessEnded()) {
    if (QCoreApplication::instance()) {
      QEventLoop loop;
      QTimer::singleShot(kPollSlice, &loop, [&loop] { loop.exit(kLoopTimedOut); });
      // Handles pending events for one 20 ms slice, then the loop condition is checked again.
      loop.exec();
    } else {
      std::this_thread::sleep_for(kPollSlice);
    }
  }
  return true;
}

ProxyWaitResult ShellProxyControl::Ended() {
  // The proxy is collected as it ends: it stays no zombie until the next start.
  control_.ReapEnded();
  return ProxyWaitResult::kEnded;
}

bool ShellProxyControl::IsHeldProcessRunning() {
  if (heldPid_ == 0) return false;
  if (!HeldProcessEnded()) return true;
  // The ended process is collected first, then its pidfd is closed and the pid cleared, so later
  // calls report no held process.
  control_.ReapEnded();
  Forget();
  return false;
}

bool ShellProxyControl::IsAnyProxyRunning() { return control_.IsRunning(); }

bool ShellProxyControl::SetExitEvent() {
  auto event = NamedEvent::Open(ProxyControl::kExitEvent);
  return event.ok() && !event->Set();
}

bool ShellProxyControl::SetParametersChanged() { return control_.NotifyParametersChanged(); }

ProxyWaitResult ShellProxyControl::WaitForExit(std::chrono::milliseconds timeout) {
  // Without a held process the wait is for any proxy: until its exit event is gone.
  auto done = [this] { return heldPid_ != 0 ? HeldProcessEnded() : !control_.IsRunning(); };
  if (done()) return Ended();
  if (!QCoreApplication::instance()) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return ProxyWaitResult::kTimedOut;
      // Polling on the pidfd returns as soon as the process ends, instead of always sleeping a
      // whole slice.
      if (pidFd_ >= 0 && heldPid_ != 0) {
        pollfd p{pidFd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
      } else {
        std::this_thread::sleep_for(kPollSlice);
      }
    }
    return Ended();
  }
  QEventLoop loop;
  QTimer deadline;
  deadline.setSingleShot(true);
  deadline.setTimerType(Qt::PreciseTimer);
  QObject::connect(&deadline, &QTimer::timeout, &loop, [&loop] { loop.exit(kLoopTimedOut); });
  deadline.start(timeout);
  std::unique_ptr<QSocketNotifier> notifier;
  QTimer poller;
  // A held process with a pidfd wakes the loop through the notifier; otherwise a 20 ms timer
  // checks done() again on each tick.
  if (heldPid_ != 0 && pidFd_ >= 0) {
    notifier = std::make_unique<QSocketNotifier>(pidFd_, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &loop, [&loop] { loop.exit(kLoopEnded); });
  } else {
    QObject::connect(&poller, &QTimer::timeout, &loop, [&loop, &done] {
      if (done()) loop.exit(kLoopEnded);
    });
    poller.start(kPollSlice);
  }
  // Any return code other than the two constants comes from an outside exit of this loop and is
  // reported as kInterrupted.
  int rc = loop.exec();
  if (rc == kLoopEnded) return Ended();
  if (rc == kLoopTimedOut) return ProxyWaitResult::kTimedOut;
  return ProxyWaitResult::kInterrupted;
}

}  // namespace kv
