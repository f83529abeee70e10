/*
 * Turns the control events, network notices and store-file changes into descriptors that the
 * engine's poll can wait on. A watcher thread blocks on every event plus a private stop event,
 * writes to an eventfd, then waits until Rearm drains it, so one setting wakes the engine once
 * until it is handled. The destructor sets a flag, notifies the condition variable and sets the
 * stop event, because the watcher may be blocked in either wait.
 */
#include "Manager/WakeSources.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// A private event, only for ending the watcher: named after the process and the object.
std::string StopEventName() {
  // The counter keeps the names of several objects in one process distinct.
  static std::atomic<unsigned> serial{0};
  return "KvClientWakeStop" + std::to_string(::getpid()) + "." + std::to_string(serial++);
}

}  // namespace

WakeSources::WakeSources(std::vector<kv::NamedEvent*> events, const std::vector<std::filesystem::path>& store_files)
    : events_(std::move(events)), store_(store_files) {
  auto stop = kv::NamedEvent::Create(StopEventName(), kv::NamedEvent::ResetMode::kManual, false);
  if (!events_.empty()) changes_.emplace(events_);
  // The watcher runs only when the stop event exists, there are events, and the events plus the
  // stop event fit in one wait. If any of these fails, or eventfd fails, watches_events() is
  // false.
  if (stop && !events_.empty() && events_.size() < kv::NamedEvent::kMaxWaitObjects) {
    stop_.emplace(std::move(*stop));
    event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (event_fd_ >= 0) watcher_ = std::thread([this] { Watch(); });
  }
}

WakeSources::~WakeSources() {
  if (watcher_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    (void)stop_->Set();
    watcher_.join();
  }
  if (event_fd_ >= 0) ::close(event_fd_);
}

void WakeSources::Watch() {
  std::vector<kv::NamedEvent*> all = events_;
  all.push_back(&*stop_);
  for (;;) {
    const auto r = kv::NamedEvent::WaitAny(all, kv::kInfiniteWait);
    std::unique_lock<std::mutex> lock(mu_);
    if (stopping_) return;
    if (r.result != kv::ObjectWaitResult::kSignaled) {
      // The wait itself failed: wake the engine on a timer instead.
      cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
      if (stopping_) return;
    }
    signalled_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    (void)!::write(event_fd_, &one, sizeof one);
    // A set event stays set until the engine has handled it.
    cv_.wait(lock, [this] { return rearmed_ || stopping_; });
    rearmed_ = false;
    if (stopping_) return;
  }
}

void WakeSources::AddWaits(std::vector<kv::net::PollEntry>& entries) const {
  for (int fd : {event_fd_, network_.fd(), store_.fd()}) {
    if (fd < 0) continue;
    kv::net::PollEntry e;
    e.socket = fd;
    e.want_read = true;
    entries.push_back(e);
  }
}

bool WakeSources::NetworkChanged() { return network_.Changed(); }

bool WakeSources::StoreChanged() { return store_.Changed(); }

void WakeSources::Rearm() {
  // Only a signalled eventfd is drained. A failed or empty read leaves the watcher blocked, so a
  // later pass tries again.
  if (event_fd_ < 0 || !signalled_.load(std::memory_order_acquire)) return;
  uint64_t count = 0;
  if (::read(event_fd_, &count, sizeof count) != static_cast<ssize_t>(sizeof count) || count == 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    signalled_.store(false, std::memory_order_release);
    rearmed_ = true;
  }
  cv_.notify_all();
}
