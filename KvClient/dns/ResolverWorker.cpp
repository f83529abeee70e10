/*
 * Runs one question at a time on its own pthread and hands it over through three atomics in a
 * block that the worker object and the thread both hold. Give stores a clone and sets the event,
 * Loop runs it and sets done before clearing the event, and Collect copies the answer out. State
 * reads the two flags to tell free, busy and done apart.
 */
#include "dns/ResolverWorker.h"

#include <climits>

#include "system/Log.h"

ResolverWorker::ResolverWorker() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw ThrowIssue(1, "DNS", __LINE__);
  // The stack is never below PTHREAD_STACK_MIN, and sanitizer builds get four times as much.
  size_t stack = kStackBytes < static_cast<size_t>(PTHREAD_STACK_MIN) ? PTHREAD_STACK_MIN : kStackBytes;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  stack *= 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  stack *= 4;
#endif
#endif
  pthread_attr_setstacksize(&attr, stack);
  // The thread gets its own heap copy of the shared pointer, so the block outlives this object;
  // ThreadMain takes ownership, and the copy is deleted here only when creation fails.
  auto* ref = new std::shared_ptr<Shared>(shared_);
  int rc = pthread_create(&thread_, &attr, &ResolverWorker::ThreadMain, ref);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete ref;
    throw ThrowIssue(1, "DNS", __LINE__);
  }
}

ResolverWorker::~ResolverWorker() {
  Shared& s = *shared_;
  // Read before stop is set: a set event means the worker may still be inside a lookup, so it is
  // detached rather than joined and ends by itself.
  const bool running = s.event.load(std::memory_order_acquire);
  s.stop.store(true, std::memory_order_release);
  s.event.store(true, std::memory_order_release);
  s.event.notify_one();
  if (running) {
    pthread_detach(thread_);
  } else {
    pthread_join(thread_, nullptr);
  }
}

void* ResolverWorker::ThreadMain(void* arg) {
  std::unique_ptr<std::shared_ptr<Shared>> ref(static_cast<std::shared_ptr<Shared>*>(arg));
  Loop(**ref);
  return nullptr;
}

void ResolverWorker::Loop(Shared& s) {
  for (;;) {
    // Checked before the wait too: a stop that came while the last question ran may
    // have had its event cleared by this thread.
    if (s.stop.load(std::memory_order_acquire)) return;
    // Sleeps until the event is set by Give or by the destructor.
    s.event.wait(false, std::memory_order_acquire);
    if (s.stop.load(std::memory_order_acquire)) return;
    if (s.question) {
      s.question->Run();
      s.done.store(true, std::memory_order_release);
    }
    // Cleared only after done is set, so State never sees a clear event without the answer's done
    // flag.
    s.event.store(false, std::memory_order_release);
  }
}

int ResolverWorker::State() const {
  if (shared_->event.load(std::memory_order_acquire)) return kBusy;
  return shared_->done.load(std::memory_order_acquire) ? kDone : kFree;
}

void ResolverWorker::Give(const ThreadQuestionA& question) {
  Shared& s = *shared_;
  s.question = question.Clone();
  s.done.store(false, std::memory_order_relaxed);
  s.event.store(true, std::memory_order_release);
  s.event.notify_one();
}

void ResolverWorker::Collect(ThreadQuestionA& target) {
  Shared& s = *shared_;
  if (s.question) s.question->CopyAnswerTo(target);
  s.question.reset();
  s.done.store(false, std::memory_order_release);
}
