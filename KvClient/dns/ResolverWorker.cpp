#include "dns/ResolverWorker.h"

#include <climits>

#include "system/Log.h"

ResolverWorker::ResolverWorker() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw ThrowIssue(1, "DNS", __LINE__);
  size_t stack = kStackBytes < static_cast<size_t>(PTHREAD_STACK_MIN) ? PTHREAD_STACK_MIN : kStackBytes;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  stack *= 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  stack *= 4;
#endif
#endif
  pthread_attr_setstacksize(&attr, stack);
  int rc = pthread_create(&thread_, &attr, &ResolverWorker::ThreadMain, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw ThrowIssue(1, "DNS", __LINE__);
}

ResolverWorker::~ResolverWorker() {
  stop_.store(true, std::memory_order_release);
  event_.store(true, std::memory_order_release);
  event_.notify_one();
  pthread_join(thread_, nullptr);
}

void* ResolverWorker::ThreadMain(void* self) {
  static_cast<ResolverWorker*>(self)->Loop();
  return nullptr;
}

void ResolverWorker::Loop() {
  for (;;) {
    // Checked before the wait too: a stop that came while the last question ran may
    // have had its event cleared by this thread.
    if (stop_.load(std::memory_order_acquire)) return;
    event_.wait(false, std::memory_order_acquire);
    if (stop_.load(std::memory_order_acquire)) return;
    if (question_) {
      question_->Run();
      done_.store(true, std::memory_order_release);
    }
    event_.store(false, std::memory_order_release);
  }
}

int ResolverWorker::State() const {
  if (event_.load(std::memory_order_acquire)) return kBusy;
  return done_.load(std::memory_order_acquire) ? kDone : kFree;
}

void ResolverWorker::Give(const ThreadQuestionA& question) {
  question_ = question.Clone();
  done_.store(false, std::memory_order_relaxed);
  event_.store(true, std::memory_order_release);
  event_.notify_one();
}

void ResolverWorker::Collect(ThreadQuestionA& target) {
  if (question_) question_->CopyAnswerTo(target);
  question_.reset();
  done_.store(false, std::memory_order_release);
}
