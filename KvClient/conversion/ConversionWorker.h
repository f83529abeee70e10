#pragma once
// Runs image and movie conversions on threads of their own, so that the engine's
// passes never wait for one: the engine hands a job over and looks at it again in
// later passes, and a finished job wakes the engine's wait.
//
// Memory: every job starts only with the memory its plan asks for (sized from the
// picture it will make) under the ceiling of all conversions together
// (ConversionMemory); it waits in the queue meanwhile, and one that could never have it
// is refused at once. Reading a picture's header for the plan is counted too. A run
// that met the ceiling while others held memory runs again once the memory it wanted
// is free (kMaxRuns runs at most). A job given up keeps what it holds until its run
// really ends.
//
// Fairness: jobs carry a share (the site of the page that asked for them). A free
// thread takes a job that waited kAgeing first (the oldest of them; while one waits for
// its memory no large job queued after it starts, and a small one only while the large
// jobs running hold that memory anyway or it leaves that memory free beside it, so that
// no picture starves and small ones still pass a heavy page), then a small job (one
// whose memory fits the part of the ceiling kept for small ones), then the job whose
// share runs the fewest, the one that needs the least memory first, then the oldest.
// Up to kThreads large jobs run at once, and a share that runs nothing gets a
// thread of its own beside them; small jobs always get a thread (up to kMaxThreads in
// all), so that one page's heavy pictures never hold up a small one.
//
// Admission: the queue is bounded by what waits in it, not by how long: a job is
// refused at once when the inputs waiting would pass the ceiling, or (once its header
// is read) when the picture samples waiting to be decoded would pass kMaxQueuedWork.
// A job that is admitted waits as long as the jobs before it take.
//
// Time: a running job that used kDeadline of its own processor time (the time its
// thread ran, whatever else the computer does) is given up: it is asked to stop and no
// longer counts as one that serves the queue. Waiting in the queue costs nothing.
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

#include <time.h>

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
  // (input and room included), the least it can run in (a job whose least is beyond
  // the ceiling is refused), and the picture samples it decodes (its work, for the
  // queue's bound).
  struct Plan {
    uint64_t room = 0;
    uint64_t memory = 0;
    uint64_t least = 0;
    uint64_t work = 0;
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
  // When the job was queued and when its last run began (steady clock, ns since its
  // epoch).
  int64_t queued_ns = 0;  // set by Submit
  std::atomic<int64_t> started_ns{0};
  std::atomic<int64_t> given_up_ns{0};

  // The worker's bookkeeping, guarded by its lock.
  bool planned = false;
  bool busy = false;       // being planned or run by a thread
  bool abandoned = false;  // given up while busy
  int runs = 0;            // runs begun
  // Its header could not be read for want of memory when `plan_waits_for` runs had
  // ended: it waits for another to end.
  bool plan_waits = false;
  uint64_t plan_waits_for = 0;
  // The processor clock of the thread that runs it and its reading at the run's start.
  clockid_t cpu_clock{};
  int64_t cpu_start_ns = 0;
};

class ConversionWorker {
 public:
  // Jobs at once, besides one each for shares that run nothing.
  static constexpr int kThreads = 2;
  // Threads at most, counting those still busy with jobs given up.
  static constexpr int kMaxThreads = 8;
  // A run that used this much processor time fails. The conversion budgets keep
  // single answers far shorter; this catches what they do not.
  static constexpr std::chrono::milliseconds kDeadline{20000};
  // A job queued this long goes before the others.
  static constexpr std::chrono::milliseconds kAgeing{10000};
  // The picture samples that may wait in the queue (about sixty 22 MP photographs).
  static constexpr uint64_t kMaxQueuedWork = uint64_t{4} << 30;
  // Runs of one job at most (a run that met the ceiling runs again).
  static constexpr int kMaxRuns = 3;

  explicit ConversionWorker(std::chrono::milliseconds deadline = kDeadline,
                            uint64_t memory_ceiling = ConversionMemory::kDefaultCeiling,
                            std::chrono::milliseconds ageing = kAgeing);
  // Asks every job to stop and waits for the threads.
  ~ConversionWorker();
  ConversionWorker(const ConversionWorker&) = delete;
  ConversionWorker& operator=(const ConversionWorker&) = delete;

  // Queues a job; false when no thread could be started for it (the caller may run it
  // itself then). A job refused at once (more input waiting than the ceiling) is done
  // on return.
  bool Submit(const std::shared_ptr<ConversionJob>& job);
  // Whether the job runs and its run used the deadline's processor time; it is then
  // given up.
  bool GiveUpIfOverdue(ConversionJob& job);
  // Asks a job to stop and gives it up (its transaction went away): a queued one never
  // runs, a running one ends at the converters' next look.
  void GiveUp(ConversionJob& job);

  // Readable once a job finished since the last ClearWake (for the engine's wait).
  int WakeHandle() const { return wake_; }
  void ClearWake();
  // Jobs queued or running (the engine waits on the wake handle only then).
  bool HasWork() const;

  std::chrono::milliseconds deadline() const { return deadline_; }
  // Threads started and not ended.
  int ThreadCount() const;
  // Jobs waiting in the queue.
  int Queued() const;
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
  // Puts a job into the queue at the place of its arrival, or takes it out (lock held).
  void Enqueue(const std::shared_ptr<ConversionJob>& job);
  void Dequeue(const ConversionJob& job);
  // A thread is done with a job it planned or ran (lock held).
  void EndBusy(const std::shared_ptr<ConversionJob>& job);
  // What becomes of a job whose header was read: queued with its plan, or refused.
  void AfterPlanning(const std::shared_ptr<ConversionJob>& job, const std::optional<ConversionJob::Plan>& plan);
  // Queues again a job whose run met the ceiling while others held memory; false when
  // that cannot help (lock held).
  bool RunAgain(const std::shared_ptr<ConversionJob>& job, uint64_t wanted);
  // Whether a queued job may be taken now (a header waiting for memory may not).
  bool Ready(const ConversionJob& job) const;
  // Ends a job that never ran (lock held).
  void Refuse(ConversionJob& job, ConversionJob::Refusal why);
  // Starts a thread when a job could start and no thread is free (lock held).
  void StartThreadIfNeeded();
  bool AnyStartable() const;
  void Wake();
  // What the queue holds and runs, for the log (lock held).
  std::string State() const;

  const std::chrono::milliseconds deadline_;
  const std::chrono::milliseconds ageing_;
  ConversionMemory memory_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<ConversionJob>> queue_;
  uint64_t queued_input_ = 0;  // input bytes of the queued jobs
  uint64_t queued_work_ = 0;   // picture samples of the queued jobs that are planned
  uint64_t ended_ = 0;         // plans and runs ended
  std::vector<std::thread> threads_;
  int idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
  // Jobs taken by a thread (being planned or run) and not finished.
  std::vector<std::shared_ptr<ConversionJob>> busy_;
  int wake_ = -1;  // eventfd
};
