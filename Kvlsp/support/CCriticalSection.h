#pragma once
// The provider's two locks. M::CCriticalSection is re-entrant for the thread that holds
// it; CEventLock is a binary semaphore: it may be released by another code path (or
// thread) than the one that took it, and a second Lock by the holder waits.
#include <condition_variable>
#include <mutex>

namespace M {

class CCriticalSection {
 public:
  CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  // For std::lock_guard and std::unique_lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace M

class CEventLock {
 public:
  CEventLock() = default;
  CEventLock(const CEventLock&) = delete;
  CEventLock& operator=(const CEventLock&) = delete;

  // Waits until the lock is free, then takes it.
  void Lock() {
    std::unique_lock<std::mutex> l(mutex_);
    freed_.wait(l, [this] { return free_; });
    free_ = false;
  }
  // Frees the lock, whoever took it.
  void Unlock() {
    {
      std::lock_guard<std::mutex> l(mutex_);
      free_ = true;
    }
    freed_.notify_one();
  }
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool free_ = true;
};
