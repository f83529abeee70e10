#pragma once
// Runs image and movie conversions on threads of their own, so that the engine's
// passes never wait for one: the engine hands a job over and looks at it again in
// later passes, and a finished job wakes the engine's wait. A job that runs past the
// deadline is asked to stop and given up (its answer fails); the engine does not wait
// for it, and another thread takes the next jobs meanwhile.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "converters/ConvStream.h"
#include "system/ByteBuffer.h"

// One conversion: the converter of `type` over the input into the output's room.
// The engine fills the first part and submits the job; the worker owns the buffers
// until the job is done, then the results hold.
struct ConversionJob {
  // Creates the converter of a type, runs it over the stream and frees it; created is
  // false when the converter could not be made.
  using Run = int (*)(int type, ConvStream& stream, const ConvParams& params, bool& created);
  enum Phase : int { kQueued, kRunning, kDone };

  int type = 0;
  ConvParams params;
  Run run = nullptr;
  ByteBuffer input{0};
  ByteBuffer output{0};
  uint32_t room = 0;  // reserved after output's end

  // Results, once Done().
  int code = -1;
  bool created = false;
  uint32_t produced = 0;

  // Runs the converter here, on the calling thread, and fills the results.
  void RunHere();
  bool Done() const { return phase.load(std::memory_order_acquire) == kDone; }

  std::atomic<int> phase{kQueued};
  // Raised when the job is given up; the converters stop at their next look.
  std::atomic<bool> stop{false};
  // When the run began (steady clock, ns since its epoch); valid from kRunning on.
  std::atomic<int64_t> started_ns{0};
  // Given up by the engine: its thread no longer counts as one that serves jobs.
  bool abandoned = false;  // guarded by the worker's lock
};

class ConversionWorker {
 public:
  // Conversions at once.
  static constexpr int kThreads = 2;
  // Threads at most, counting those still busy with jobs given up.
  static constexpr int kMaxThreads = 4;
  // A conversion running longer than this fails. The conversion budgets keep
  // answers far shorter; this catches what they do not.
  static constexpr std::chrono::milliseconds kDeadline{20000};

  explicit ConversionWorker(std::chrono::milliseconds deadline = kDeadline);
  // Asks every job to stop and waits for the threads.
  ~ConversionWorker();
  ConversionWorker(const ConversionWorker&) = delete;
  ConversionWorker& operator=(const ConversionWorker&) = delete;

  // Queues a job; false when no thread could be started for it (the caller may run it
  // itself then).
  bool Submit(const std::shared_ptr<ConversionJob>& job);
  // Whether a running job passed the deadline; it is then asked to stop and given up.
  bool GiveUpIfOverdue(ConversionJob& job);
  // Asks a job to stop and gives it up (its transaction went away).
  void GiveUp(ConversionJob& job);

  // Readable once a job finished since the last ClearWake (for the engine's wait).
  int WakeHandle() const { return wake_; }
  void ClearWake();
  // Jobs queued or running (the engine waits on the wake handle only then).
  bool HasWork() const;

  std::chrono::milliseconds deadline() const { return deadline_; }
  // Threads started and not ended.
  int ThreadCount() const;

 private:
  void Loop();
  // Starts a thread when the queue waits and too few threads serve it (lock held).
  bool StartThreadIfNeeded();
  void Wake();

  const std::chrono::milliseconds deadline_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<ConversionJob>> queue_;
  std::vector<std::thread> threads_;
  int idle_ = 0;       // threads waiting for a job
  int abandoned_ = 0;  // threads busy with a job given up
  bool stopping_ = false;
  // Jobs taken by a thread and not finished.
  std::vector<std::shared_ptr<ConversionJob>> running_;
  int wake_ = -1;  // eventfd
};
