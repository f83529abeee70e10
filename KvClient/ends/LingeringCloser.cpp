/*
 * Closes browser connections after a linger: Add queues a handle under the mutex, and a background
 * thread takes each one, drains its input and watches it with epoll. The thread closes it when the
 * peer closes, when an error occurs or when kLinger passes. live_ maps a handle to the serial of
 * its current linger, so entries in order_ left by a reused handle number are skipped. The eventfd
 * wakes the thread only when it sleeps without a timeout. Without a thread, Add closes at once.
 */
#include "ends/LingeringCloser.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "platform/NetSocket.h"
#include "platform/WinsockErrors.h"
#include "system/Log.h"

LingeringCloser::LingeringCloser(void (*on_close)()) : on_close_(on_close) {
  if (!Start()) Log::Get().Print(Log::kAlways, "is$ue: LingeringCloser: no thread; browser connections close at once\n");
}

LingeringCloser::~LingeringCloser() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    Wake();
    thread_.join();
  }
  // Runs after the thread has ended: queued handles and the lingers whose serial still matches are
  // closed here.
  for (int h : inbox_) Close(h);
  for (const auto& l : order_) {
    if (live_[l.handle] == l.serial) Close(l.handle);
  }
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

bool LingeringCloser::Start() {
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = wake_;
  // The thread starts only when the eventfd, the epoll set and the eventfd's watch were all made;
  // failure to start a thread is caught and gives false.
  if (wake_ >= 0 && epoll_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &e) == 0) {
    try {
      thread_ = std::thread([this] { Run(); });
      return true;
    } catch (const std::system_error&) {
    }
  }
  return false;
}

void LingeringCloser::Add(int handle) {
  if (handle < 0) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_.joinable() && !stopping_) {
      inbox_.push_back(handle);
      ++count_;
      // Only a thread that announced an untimed wait is woken, and waiting_ is cleared so that one
      // write is enough.
      wake = waiting_;
      waiting_ = false;
      handle = -1;
    }
  }
  if (wake) Wake();
  if (handle >= 0) Close(handle);  // without the thread: no lingering
}

size_t LingeringCloser::Count() const { return count_; }

void LingeringCloser::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void LingeringCloser::Close(int handle) {
  (void)kv::net::Close(handle);
  if (on_close_) on_close_();
}

void LingeringCloser::Closed(int handle) {
  Close(handle);
  --count_;
}

bool LingeringCloser::DropInput(int handle) {
  char sink[4096];
  for (int i = 0; i < kDropReads; ++i) {
    auto got = kv::net::Receive(handle, sink, sizeof sink);
    if (got && *got > 0) continue;
    // True while the socket is open but has nothing more for now (would-block), false on end of
    // stream or any other error.
    return !got && got.error().value() == kv::WSAEWOULDBLOCK;
  }
  return true;  // more is coming: the watch brings the rest
}

void LingeringCloser::Take(int handle) {
  // Browsers often close first: then there is nothing to wait for.
  if (!DropInput(handle)) {
    Closed(handle);
    return;
  }
  epoll_event e{};
  e.events = EPOLLIN | EPOLLRDHUP;
  e.data.fd = handle;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, handle, &e) != 0) {
    Closed(handle);
    return;
  }
  // live_ grows to cover the handle number; 0 in it means not lingering.
  if (live_.size() <= static_cast<size_t>(handle)) live_.resize(static_cast<size_t>(handle) + 1, 0);
  const uint64_t serial = next_serial_++;
  live_[handle] = serial;
  order_.push_back({handle, serial, std::chrono::steady_clock::now() + kLinger});
  ++lingering_;
}

void LingeringCloser::Drain(int handle) {
  if (static_cast<size_t>(handle) >= live_.size() || live_[handle] == 0) return;
  if (DropInput(handle)) return;
  live_[handle] = 0;
  --lingering_;
  Closed(handle);  // closing also ends the watch
}

int LingeringCloser::Expire() {
  const auto now = std::chrono::steady_clock::now();
  while (!order_.empty()) {
    const Lingering& l = order_.front();
    const bool live = live_[l.handle] == l.serial;
    // order_ is in deadline order, so the front holds the nearest deadline and its milliseconds
    // are returned. Above kMaxLingering, the oldest entries are closed before their time; stale
    // entries are simply dropped.
    if (live && l.until > now && lingering_ <= kMaxLingering) {
      return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(l.until - now).count());
    }
    if (live) {
      live_[l.handle] = 0;
      --lingering_;
      Closed(l.handle);
    }
    order_.pop_front();
  }
  return -1;
}

void LingeringCloser::Run() {
  std::vector<int> taken;
  std::array<epoll_event, 64> events;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;  // the destructor closes what is left
      taken.swap(inbox_);
    }
    const bool took = !taken.empty();
    for (int h : taken) Take(h);
    taken.clear();
    int timeout = Expire();
    // Busy while connections come or linger: the inbox is looked at every kBatchMs
    // and nobody needs to wake the thread.
    const bool busy = took || lingering_ > 0;
    // While busy, the wait lasts at most kBatchMs, so new inbox entries are seen without a wake.
    if (busy && (timeout < 0 || timeout > kBatchMs)) timeout = kBatchMs;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // An idle thread that finds new handles queued meanwhile loops instead of sleeping.
      if (stopping_ || (!busy && !inbox_.empty())) continue;
      waiting_ = !busy;
    }
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    {
      std::lock_guard<std::mutex> lock(mu_);
      waiting_ = false;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wake_) {
        uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
      } else {
        Drain(events[i].data.fd);
      }
    }
  }
}
