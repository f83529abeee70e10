#pragma once
// One resolver worker thread and its slot. The hand-over needs no lock: the main
// thread writes the question, then sets the event (release); the worker runs it, sets
// the done flag and clears the event (release); the main thread reads the answer only
// after it saw the event clear with the done flag set (acquire).
#include <pthread.h>

#include <atomic>
#include <memory>

#include "dns/ThreadQuestionA.h"

class ResolverWorker {
 public:
  static constexpr size_t kStackBytes = 0x60000;
  // States.
  static constexpr int kFree = 0;
  static constexpr int kBusy = 1;
  static constexpr int kDone = 2;

  // Starts the thread; throws the integer 1 when it cannot be made.
  ResolverWorker();
  // Stops the thread. One that is still inside a lookup (which may take long) is left
  // to end by itself; it owns what it still touches.
  ~ResolverWorker();
  ResolverWorker(const ResolverWorker&) = delete;
  ResolverWorker& operator=(const ResolverWorker&) = delete;

  int State() const;
  // Only in state kFree: the worker runs a clone of the question.
  void Give(const ThreadQuestionA& question);
  // Only in state kDone: copies the answer into target and frees the slot.
  void Collect(ThreadQuestionA& target);

 private:
  // What the thread and the slot share; the thread holds its own reference.
  struct Shared {
    // Set = busy (the Windows event of the slot).
    std::atomic<bool> event{false};
    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};
    std::unique_ptr<ThreadQuestionA> question;
  };

  static void* ThreadMain(void* shared);
  static void Loop(Shared& shared);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  pthread_t thread_{};
};
