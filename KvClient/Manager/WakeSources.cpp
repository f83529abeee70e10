#include "Manager/WakeSources.h"

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>

namespace {

constexpr uint32_t kStoreEvents = IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB |
                                  IN_DELETE_SELF | IN_MOVE_SELF;

// A private event, only for ending the watcher: named after the process and the object.
std::string StopEventName() {
  static std::atomic<unsigned> serial{0};
  return "KvClientWakeStop" + std::to_string(::getpid()) + "." + std::to_string(serial++);
}

}  // namespace

WakeSources::WakeSources(std::vector<kv::NamedEvent*> events, const std::vector<std::filesystem::path>& store_files)
    : events_(std::move(events)) {
  store_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (store_fd_ >= 0) {
    // A write shows as a modification of the database or its log; a replaced file as a
    // move; a removed, re-made or unreadable one as a deletion, creation or change of
    // its mode or owner. Readers only open and close, which is not counted. The folder
    // itself removed, moved or made unreadable counts too, and ends the watch.
    std::set<std::filesystem::path> folders;
    for (const auto& file : store_files) {
      store_names_.push_back(file.filename().string());
      folders.insert(file.parent_path());
    }
    bool watching = !folders.empty();
    for (const auto& folder : folders) {
      if (::inotify_add_watch(store_fd_, folder.c_str(), kStoreEvents) < 0) watching = false;
    }
    if (!watching) {
      ::close(store_fd_);
      store_fd_ = -1;
    }
  }
  auto stop = kv::NamedEvent::Create(StopEventName(), kv::NamedEvent::ResetMode::kManual, false);
  if (!events_.empty()) changes_.emplace(events_);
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
  if (store_fd_ >= 0) ::close(store_fd_);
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
  for (int fd : {event_fd_, network_.fd(), store_fd_}) {
    if (fd < 0) continue;
    kv::net::PollEntry e;
    e.socket = fd;
    e.want_read = true;
    entries.push_back(e);
  }
}

bool WakeSources::NetworkChanged() { return network_.Changed(); }

bool WakeSources::StoreChanged() {
  if (store_fd_ < 0) return true;
  // A folder no longer watched: every look may find a change.
  bool changed = store_watch_lost_;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(store_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return changed || store_watch_lost_;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if (e->mask & IN_Q_OVERFLOW) changed = true;
      // The folder itself: gone or moved, its watch no longer says anything.
      if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) store_watch_lost_ = true;
      if (e->len == 0) changed = true;
      const std::string name = e->len ? std::string(e->name) : std::string();
      for (const std::string& watched : store_names_) {
        if (name.compare(0, watched.size(), watched) == 0) changed = true;  // the file, its log
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

void WakeSources::Rearm() {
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
