#include "platform/NamedEvent.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <new>

namespace kv {
namespace {

// The shared state of an event. Waiters sleep on `seq`, which every Set and Pulse
// bumps; the state words say what the waiters may take.
struct EventState {
  std::atomic<uint32_t> seq;
  std::atomic<uint32_t> signaled;
  std::atomic<uint32_t> manual;
  std::atomic<uint32_t> pulse_gen;    // bumped by every pulse that releases someone
  std::atomic<uint32_t> pulse_token;  // an automatic pulse's one release
  std::atomic<uint32_t> waiters;      // threads inside a wait (may overcount after a crash)
};
static_assert(sizeof(EventState) <= NamedObjectFile::kStateBytes);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Waits longer than this count as infinite (and keep deadlines from overflowing).
constexpr auto kLongestTimedWait = std::chrono::hours(24 * 365);
// Poll step when the kernel cannot wait on several futexes at once.
constexpr auto kWaitAnyPollStep = std::chrono::milliseconds(2);

timespec ToTimespec(std::chrono::nanoseconds d) {
  timespec ts{};
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  ts.tv_sec = static_cast<time_t>(d.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(d.count() % 1000000000);
  return ts;
}

long FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* relative) {
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, relative,
                   nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

long FutexWaitv(futex_waitv* waiters, size_t count, const timespec* absolute) {
  return ::syscall(SYS_futex_waitv, waiters, count, 0, absolute, CLOCK_MONOTONIC);
}

// Takes what the event offers to a waiter that entered at pulse generation `entered`.
bool TryTake(EventState* st, uint32_t& entered) {
  const bool manual = st->manual.load() != 0;
  if (manual) {
    if (st->signaled.load() != 0) return true;
  } else {
    uint32_t one = 1;
    if (st->signaled.compare_exchange_strong(one, 0)) return true;
  }
  uint32_t gen = st->pulse_gen.load();
  if (gen != entered) {
    if (manual) return true;
    uint32_t one = 1;
    if (st->pulse_token.compare_exchange_strong(one, 0)) return true;
    entered = gen;
  }
  return false;
}

}  // namespace

struct NamedEvent::Impl {
  std::unique_ptr<NamedObjectFile> file;
  EventState* state() const { return static_cast<EventState*>(file->state()); }
};

NamedEvent::NamedEvent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedEvent::NamedEvent(NamedEvent&&) noexcept = default;
NamedEvent& NamedEvent::operator=(NamedEvent&&) noexcept = default;
NamedEvent::~NamedEvent() = default;

Result<NamedEvent> NamedEvent::Create(std::string_view name, ResetMode mode, bool initially_set,
                                      ObjectAccess access) {
  auto init = [&](void* where) {
    auto* st = new (where) EventState();
    st->manual.store(mode == ResetMode::kManual ? 1 : 0);
    st->signaled.store(initially_set ? 1 : 0);
  };
  auto file = NamedObjectFile::CreateOrOpen(name, NamedObjectFile::Kind::kEvent, access, init);
  if (!file) return file.error();
  auto impl = std::make_unique<Impl>();
  impl->file = std::move(file).value();
  return NamedEvent(std::move(impl));
}

Result<NamedEvent> NamedEvent::Open(std::string_view name) {
  if (name.empty()) return std::make_error_code(std::errc::invalid_argument);
  auto file = NamedObjectFile::Open(name, NamedObjectFile::Kind::kEvent);
  if (!file) return file.error();
  auto impl = std::make_unique<Impl>();
  impl->file = std::move(file).value();
  return NamedEvent(std::move(impl));
}

bool NamedEvent::existed() const { return impl_ && impl_->file->existed(); }

std::error_code NamedEvent::Set() {
  if (!impl_) return std::make_error_code(std::errc::bad_file_descriptor);
  EventState* st = impl_->state();
  st->signaled.store(1);
  st->seq.fetch_add(1);
  FutexWakeAll(&st->seq);
  return {};
}

std::error_code NamedEvent::Reset() {
  if (!impl_) return std::make_error_code(std::errc::bad_file_descriptor);
  impl_->state()->signaled.store(0);
  return {};
}

std::error_code NamedEvent::Pulse() {
  if (!impl_) return std::make_error_code(std::errc::bad_file_descriptor);
  EventState* st = impl_->state();
  st->signaled.store(0);
  if (st->manual.load() != 0) {
    st->pulse_gen.fetch_add(1);
  } else if (st->waiters.load() != 0) {
    st->pulse_token.store(1);
    st->pulse_gen.fetch_add(1);
  } else {
    return {};
  }
  st->seq.fetch_add(1);
  FutexWakeAll(&st->seq);
  return {};
}

ObjectWaitResult NamedEvent::Wait(std::chrono::milliseconds timeout) {
  NamedEvent* self = this;
  return WaitAny(std::span<NamedEvent* const>(&self, 1), timeout).result;
}

NamedEvent::AnyResult NamedEvent::WaitAny(std::span<NamedEvent* const> events,
                                          std::chrono::milliseconds timeout) {
  const size_t n = events.size();
  if (n == 0 || n > kMaxWaitObjects) return {ObjectWaitResult::kFailed, 0};
  std::array<EventState*, kMaxWaitObjects> st{};
  for (size_t i = 0; i < n; ++i) {
    if (!events[i] || !events[i]->impl_) return {ObjectWaitResult::kFailed, 0};
    st[i] = events[i]->impl_->state();
  }
  const bool infinite = timeout >= kLongestTimedWait;
  const auto deadline = std::chrono::steady_clock::now() + (infinite ? kLongestTimedWait : timeout);

  std::array<uint32_t, kMaxWaitObjects> entered{};
  for (size_t i = 0; i < n; ++i) {
    st[i]->waiters.fetch_add(1);
    entered[i] = st[i]->pulse_gen.load();
  }
  AnyResult result{ObjectWaitResult::kTimedOut, 0};
  bool multi_wait = n > 1;
  for (;;) {
    std::array<uint32_t, kMaxWaitObjects> seen{};
    for (size_t i = 0; i < n; ++i) seen[i] = st[i]->seq.load();
    size_t taken = n;
    for (size_t i = 0; i < n && taken == n; ++i) {
      if (TryTake(st[i], entered[i])) taken = i;
    }
    if (taken < n) {
      result = {ObjectWaitResult::kSignaled, taken};
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (timeout.count() <= 0 || (!infinite && now >= deadline)) break;

    long r;
    if (multi_wait) {
      std::array<futex_waitv, kMaxWaitObjects> w{};
      for (size_t i = 0; i < n; ++i) {
        w[i].val = seen[i];
        w[i].uaddr = reinterpret_cast<uintptr_t>(&st[i]->seq);
        w[i].flags = FUTEX_32;
      }
      timespec abs = ToTimespec(deadline.time_since_epoch());
      r = FutexWaitv(w.data(), n, infinite ? nullptr : &abs);
      if (r < 0 && errno == ENOSYS) {
        multi_wait = false;  // older kernel: poll the others while sleeping on the first
        continue;
      }
    } else {
      auto left = deadline - now;
      if (n > 1) left = std::min<std::chrono::steady_clock::duration>(left, kWaitAnyPollStep);
      timespec rel = ToTimespec(left);
      r = FutexWait(&st[0]->seq, seen[0], (infinite && n == 1) ? nullptr : &rel);
    }
    if (r < 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) {
      result = {ObjectWaitResult::kFailed, 0};
      break;
    }
  }
  for (size_t i = 0; i < n; ++i) st[i]->waiters.fetch_sub(1);
  return result;
}

}  // namespace kv
