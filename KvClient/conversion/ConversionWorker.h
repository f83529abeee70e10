#pragma once
// Runs image and movie conversions on threads of their own, so that the engine's
// passes never wait for one: the engine hands a job over and looks at it again in
// later passes, and a finished job wakes the engine's wait.
//
// Memory: every job starts only with the memory its plan asks for under the ceiling
// of all conversions together (ConversionMemory); it waits in the queue meanwhile,
// and one that could never have it is refused at once. A job given up keeps what it
// holds until its run really ends.
//
// Fairness: jobs carry a share (the site of the page that asked for them). A free
// thread takes a small job first (one whose memory fits the part of the ceiling kept
// for small ones), then the job whose share runs the fewest, the one that needs the
// least memory first, then the oldest. Up to
// kThreads large jobs run at once, and a share that runs nothing gets a thread of its
// own beside them; small jobs always get a thread (up to kMaxThreads in all), so that
// one page's heavy pictures never hold up a small one.
//
// Time: a job not done kDeadline after it was queued is given up (its answer fails):
// one still queued never runs, one running is asked to stop and no longer counts as
// one that serves the queue.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "converters/ConvStream.h"
#include "converters/ConversionMemory.h"
#include "system/ByteBuffer.h"

// One conversion: the converter of `type` over the input into the output's room.
// The engine fills the first part and submits the job; the worker owns the buffers
// until the job is done, then the results hold.
struct ConversionJob {
  // Creates the converter of a type, runs it over the stream and frees it; created is
  // false when the converter could not be made.
  using Run = int (*)(int type, ConvStream& stream, const ConvParams& params, bool& created);
  // What a conversion needs: the output room to reserve, the memory it is granted
  // (input and room included), and the least it can run in (a job whose least is
  // beyond the ceiling is refused).
  struct Plan {
    uint64_t room = 0;
    uint64_t memory = 0;
    uint64_t least = 0;
  };
  // Plans a job from its type, input and the size its image header announced.
  using Planner = Plan (*)(int type, const ByteBuffer& input, uint64_t announced_size);
  enum Phase : int { kQueued, kRunning, kDone };
  // Why a job never ran.
  enum Refusal : int { kNotRefused, kBeyondCeiling, kTooMuchQueued };

  int type = 0;
  ConvParams params;
  Run run = nullptr;
  Planner planner = nullptr;  // null: the room is `room`, the memory input and room
  uint64_t announced_size = 0;
  std::string share;
  ByteBuffer input{0};
  ByteBuffer output{0};
  uint32_t room = 0;  // reserved after output's end

  // Results, once Done().
  int code = -1;
  bool created = false;
  uint32_t produced = 0;
  Refusal refusal = kNotRefused;
  // The run wanted more memory than the ceiling had room for.
  bool ceiling_reached = false;
  Plan plan;

  // Plans (unless planned), reserves the room and runs the converter here, on the
  // calling thread, and fills the results; allocations of the run count against
  // `account` when one is given.
  void RunHere(ConversionMemory::Account* account = nullptr);
  // What the job needs, or nothing when that could not be found for want of memory.
  std::optional<Plan> Planned() const;
  // Plans the job (once); false when the plan could not be made for want of memory.
  bool MakePlan();
  bool Done() const { return phase.load(std::memory_order_acquire) == kDone; }

  std::atomic<int> phase{kQueued};
  // Raised when the job is given up; the converters stop at their next look.
  std::atomic<bool> stop{false};
  // When the job was queued and when its run began (steady clock, ns since its epoch).
  int64_t queued_ns = 0;  // set by Submit
  std::atomic<int64_t> started_ns{0};

  // The worker's bookkeeping, guarded by its lock.
  bool planned = false;
  bool busy = false;       // being planned or run by a thread
  bool abandoned = false;  // given up while busy
};

class ConversionWorker {
 public:
  // Jobs at once, besides one each for shares that run nothing.
  static constexpr int kThreads = 2;
  // Threads at most, counting those still busy with jobs given up.
  static constexpr int kMaxThreads = 8;
  // A job not done this long after it was queued fails. The conversion budgets keep
  // single answers far shorter; this catches what they do not, and long waits.
  static constexpr std::chrono::milliseconds kDeadline{20000};

  explicit ConversionWorker(std::chrono::milliseconds deadline = kDeadline,
                            uint64_t memory_ceiling = ConversionMemory::kDefaultCeiling);
  // Asks every job to stop and waits for the threads.
  ~ConversionWorker();
  ConversionWorker(const ConversionWorker&) = delete;
  ConversionWorker& operator=(const ConversionWorker&) = delete;

  // Queues a job; false when no thread could be started for it (the caller may run it
  // itself then). A job refused at once (more input waiting than the ceiling) is done
  // on return.
  bool Submit(const std::shared_ptr<ConversionJob>& job);
  // Whether the job is not done its deadline after it was queued; it is then given up.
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
  ConversionMemory& memory() { return memory_; }

 private:
  void Loop();
  // The next job this thread may take, or null (lock held). A planned job whose grant
  // is free now gets it here.
  std::shared_ptr<ConversionJob> Pick(uint64_t& grant);
  // Whether a job may start beside what runs (lock held).
  bool MayStart(const ConversionJob& job) const;
  // Jobs of a share being planned or run, not given up (lock held).
  int Busy(const std::string& share) const;
  bool IsSmall(const ConversionJob& job) const;
  // Takes a job out of the queue (lock held).
  void Dequeue(const ConversionJob& job);
  // Ends a job that never ran (lock held).
  void Refuse(ConversionJob& job, ConversionJob::Refusal why);
  // Starts a thread when a job could start and no thread is free (lock held).
  void StartThreadIfNeeded();
  bool AnyStartable() const;
  void Wake();

  const std::chrono::milliseconds deadline_;
  ConversionMemory memory_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<ConversionJob>> queue_;
  uint64_t queued_input_ = 0;  // input bytes of the queued jobs
  std::vector<std::thread> threads_;
  int idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
  // Jobs taken by a thread (being planned or run) and not finished.
  std::vector<std::shared_ptr<ConversionJob>> busy_;
  int wake_ = -1;  // eventfd
};
