#pragma once
// Worker threads that run one task each and that a stop can wait for, so that the
// process does not end (its static objects and its libraries' clean-up running)
// under them. The group counts the tasks that have not ended, joins the threads of
// those that have, and lets a stop wait for them, bounded. A task's own data (what
// its function holds) is released before the task counts as ended.
//
// A group used by workers that may outlive a stop's wait must never be destroyed
// (make it with `new` and keep it).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace kv {

class WorkerGroup {
 public:
  WorkerGroup() = default;
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  // Waits for every task, however long it takes.
  ~WorkerGroup() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return live_ == 0; });
    }
    JoinEnded();
  }

  // Runs the task on a thread of its own. False when no thread could be started: the
  // task then never runs.
  bool Spawn(std::function<void()> task) {
    JoinEnded();
    std::lock_guard<std::mutex> lock(mu_);
    auto at = workers_.emplace(workers_.end());
    Worker* worker = &*at;
    try {
      worker->thread = std::thread([this, worker, task = std::move(task)]() mutable {
        {
          std::function<void()> run;
          run.swap(task);
          try {
            run();
          } catch (...) {
          }
        }
        std::lock_guard<std::mutex> ended(mu_);
        worker->ended = true;
        --live_;
        cv_.notify_all();
      });
    } catch (const std::system_error&) {
      workers_.erase(at);
      return false;
    }
    ++live_;
    return true;
  }

  // Waits at most `limit` until every task has ended, then joins the threads of the
  // ended ones. True when no task is left.
  bool WaitIdle(std::chrono::milliseconds limit) {
    bool idle;
    {
      std::unique_lock<std::mutex> lock(mu_);
      idle = cv_.wait_for(lock, limit, [&] { return live_ == 0; });
    }
    JoinEnded();
    return idle;
  }

  // Tasks that have not ended.
  int Live() const {
    std::lock_guard<std::mutex> lock(mu_);
    return live_;
  }

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;
  };

  void JoinEnded() {
    std::list<Worker> ended;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->ended) ended.splice(ended.end(), workers_, it);
        it = next;
      }
    }
    // An ended task's thread has nothing left to do but to end.
    for (Worker& w : ended) {
      if (w.thread.joinable()) w.thread.join();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Worker> workers_;
  int live_ = 0;
};

}  // namespace kv
