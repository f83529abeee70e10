#pragma once
// A question that a resolver worker thread can run: the worker runs a heap copy of it
// and the main thread copies the answer back into its own entry.
#include <memory>

class ThreadQuestionA {
 public:
  // Runs on the worker thread.
  virtual void Run() = 0;
  // A heap copy for the worker.
  virtual std::unique_ptr<ThreadQuestionA> Clone() const = 0;
  // Copies the answer (not the question) into target, a question of the same kind.
  virtual void CopyAnswerTo(ThreadQuestionA& target) const = 0;
  virtual ~ThreadQuestionA() = default;
};
