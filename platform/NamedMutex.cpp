#include "platform/NamedMutex.h"

#include <linux/futex.h>
#include <pthread.h>
#include <unistd.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <thread>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KV_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KV_THREAD_SANITIZER 1
#endif

namespace kv {
namespace {

// A robust, recursive, process-shared mutex: the kernel marks it when its owner dies.
struct MutexState {
  pthread_mutex_t mutex;
};
static_assert(sizeof(MutexState) <= NamedObjectFile::kStateBytes);

constexpr auto kLongestTimedWait = std::chrono::hours(24 * 365);
#ifdef KV_THREAD_SANITIZER
constexpr auto kPollStep = std::chrono::milliseconds(1);
#endif

#ifndef KV_THREAD_SANITIZER
timespec ToTimespec(std::chrono::nanoseconds d) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(d.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(d.count() % 1000000000);
  return ts;
}
#endif

int InitMutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int r = pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  return r;
}

int TimedLock(pthread_mutex_t* m, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
#ifdef KV_THREAD_SANITIZER
  // The sanitizer's timed lock misses abandonment: poll the try-lock, which it knows.
  for (;;) {
    int r = pthread_mutex_trylock(m);
    if (r != EBUSY) return r;
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(kPollStep);
  }
#else
  timespec ts = ToTimespec(deadline.time_since_epoch());
  return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &ts);
#endif
}

}  // namespace

struct NamedMutex::Impl {
  std::unique_ptr<NamedObjectFile> file;
  std::atomic<int> holds{0};  // ownerships taken through this handle
  pthread_mutex_t* mutex() const { return &static_cast<MutexState*>(file->state())->mutex; }
};

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    NamedMutex dropped(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

NamedMutex::~NamedMutex() {
  // An owned robust mutex is linked into its owner thread's list: it must stay mapped.
  if (impl_ && impl_->holds.load() > 0) impl_->file->KeepForProcessLife();
}

Result<NamedMutex> NamedMutex::Create(std::string_view name, bool initially_owned, ObjectAccess access) {
  int init_error = 0;
  bool owned = false;
  auto init = [&](void* where) {
    auto* st = new (where) MutexState();
    init_error = InitMutex(&st->mutex);
    // Taken before any other process can open it.
    if (init_error == 0 && initially_owned) owned = pthread_mutex_trylock(&st->mutex) == 0;
  };
  auto file = NamedObjectFile::CreateOrOpen(name, NamedObjectFile::Kind::kMutex, access, init);
  if (!file) return file.error();
  if (init_error != 0) return std::error_code(init_error, std::generic_category());
  auto impl = std::make_unique<Impl>();
  impl->file = std::move(file).value();
  impl->holds.store(owned ? 1 : 0);
  return NamedMutex(std::move(impl));
}

Result<NamedMutex> NamedMutex::Open(std::string_view name) {
  if (name.empty()) return std::make_error_code(std::errc::invalid_argument);
  auto file = NamedObjectFile::Open(name, NamedObjectFile::Kind::kMutex);
  if (!file) return file.error();
  auto impl = std::make_unique<Impl>();
  impl->file = std::move(file).value();
  return NamedMutex(std::move(impl));
}

bool NamedMutex::existed() const { return impl_ && impl_->file->existed(); }

ObjectWaitResult NamedMutex::Wait(std::chrono::milliseconds timeout) {
  if (!impl_) return ObjectWaitResult::kFailed;
  pthread_mutex_t* m = impl_->mutex();
  int r;
  if (timeout.count() <= 0) {
    r = pthread_mutex_trylock(m);
  } else if (timeout >= kLongestTimedWait) {
    r = pthread_mutex_lock(m);
  } else {
    r = TimedLock(m, timeout);
  }
  switch (r) {
    case 0:
      impl_->holds.fetch_add(1);
      return ObjectWaitResult::kSignaled;
    case EOWNERDEAD:
      pthread_mutex_consistent(m);
      impl_->holds.fetch_add(1);
      return ObjectWaitResult::kAbandoned;
    case EBUSY:
    case ETIMEDOUT:
      return ObjectWaitResult::kTimedOut;
    default:
      return ObjectWaitResult::kFailed;
  }
}

std::error_code NamedMutex::Release() {
  if (!impl_) return std::make_error_code(std::errc::bad_file_descriptor);
  pthread_mutex_t* m = impl_->mutex();
  // glibc keeps the owner's thread id in the mutex; a foreign release is refused here.
  if ((static_cast<unsigned>(__atomic_load_n(&m->__data.__owner, __ATOMIC_RELAXED)) & FUTEX_TID_MASK) !=
      static_cast<unsigned>(::gettid())) {
    return std::make_error_code(std::errc::operation_not_permitted);
  }
  int r = pthread_mutex_unlock(m);
  if (r != 0) return std::error_code(r, std::generic_category());
  if (impl_->holds.load() > 0) impl_->holds.fetch_sub(1);
  return {};
}

}  // namespace kv
