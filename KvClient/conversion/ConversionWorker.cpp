/*
 * Runs picture conversions on a small pool of threads under one memory ceiling. Submit queues a
 * job by its queue time, and each thread's Loop takes the best job from Pick. The thread first
 * reads the job's header to plan it; AfterPlanning then either puts the job back planned or
 * refuses it. A planned job runs with its grant counted by a ConversionMemory account. A run that
 * met the ceiling may be queued again with more memory by RunAgain; otherwise the job's phase
 * becomes done and the eventfd is signalled.
 */
#include "conversion/ConversionWorker.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <system_error>
#include <tuple>

#include "converters/ConversionStop.h"
#include "system/Log.h"

namespace {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t ClockNs(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return -1;
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// What a planned job is granted: what it asked for, as far as one job may ever hold.
uint64_t GrantOf(const ConversionJob& job, const ConversionMemory& memory) {
  return std::min(job.plan.memory, memory.Limit(job.plan.memory));
}

// Rounds up to whole MB: 1 byte gives 1, and 1 MB plus one byte gives 2.
unsigned long long Mb(uint64_t bytes) { return static_cast<unsigned long long>((bytes + (1 << 20) - 1) >> 20); }

}  // namespace

std::optional<ConversionJob::Plan> ConversionJob::Planned() const {
  Plan p;
  try {
    if (planner) {
      p = planner(type, input, announced_size);
    } else {
      p.room = room;
      p.memory = p.least = uint64_t{input.Size()} + room;
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  // The plan is made consistent: room within the buffer cap, least covering input plus room,
  // memory covering least. Example: input 1000, room 5000 and a planner answer of least 0 and
  // memory 0 give least and memory 6000.
  p.room = std::min<uint64_t>(p.room, ByteBuffer::kMaxCapacity);
  p.least = std::max(p.least, uint64_t{input.Size()} + p.room);
  p.memory = std::max(p.memory, p.least);
  return p;
}

bool ConversionJob::MakePlan() {
  if (planned) return true;
  const std::optional<Plan> p = Planned();
  if (!p) return false;
  plan = *p;
  planned = true;
  return true;
}

void ConversionJob::RunHere(ConversionMemory::Account* account) {
  if (!MakePlan()) {
    code = kConvNoMemory;
    return;
  }
  room = static_cast<uint32_t>(plan.room);
  try {
    // The output must have the whole room free after its end, because the converter writes through
    // next_out bounded only by avail_out.
    if (output.Reserve(room) < room || output.FreeAfterEnd() < room) {
      code = kConvNoMemory;
      created = true;
      return;
    }
  } catch (const std::bad_alloc&) {
    code = kConvNoMemory;
    created = true;
    return;
  }
  ConvStream s;
  s.next_in = reinterpret_cast<uint8_t*>(input.Data());
  s.avail_in = input.Size();
  s.next_out = reinterpret_cast<uint8_t*>(output.WritePtr());
  s.avail_out = room;
  ConversionStop::Watch watch(stop);
  bool made = false;
  // Only with an account does the converter run inside a ConversionMemory::Watch of it (Loop
  // passes one); the stop flag is watched either way.
  if (account) {
    ConversionMemory::Watch counted(*account);
    code = run ? run(type, s, params, made) : kConvNoConverter;
  } else {
    code = run ? run(type, s, params, made) : kConvNoConverter;
  }
  created = made;
  // A converter that claims more room than it was given made nothing usable.
  produced = s.avail_out <= room ? room - s.avail_out : 0;
  if (s.avail_out > room && code == kConvOk) code = kConvException;
}

ConversionWorker::ConversionWorker(std::chrono::milliseconds deadline, uint64_t memory_ceiling,
                                   std::chrono::milliseconds ageing)
    : deadline_(deadline), ageing_(ageing), memory_(memory_ceiling) {
  // eventfd may fail and leave -1; Wake and ClearWake then do nothing.
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ConversionWorker::~ConversionWorker() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Queued and running jobs alike get their stop flag. Joining then waits for each thread to
    // leave its current run and see stopping_.
    for (const auto& job : busy_) job->stop.store(true, std::memory_order_relaxed);
    for (const auto& job : queue_) job->stop.store(true, std::memory_order_relaxed);
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
  if (wake_ >= 0) ::close(wake_);
}

bool ConversionWorker::Submit(const std::shared_ptr<ConversionJob>& job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    job->queued_ns = SteadyNowNs();
    // The inputs of the waiting jobs are conversion memory too.
    if (queued_input_ + job->input.Size() > memory_.Ceiling()) {
      // The refused job still counts as submitted: Refuse marked it done with its refusal, so true
      // is returned.
      Refuse(*job, ConversionJob::kTooMuchQueued);
      return true;
    }
    Enqueue(job);
    StartThreadIfNeeded();
    // An empty threads_ means no thread was ever started, so the job is taken back and false tells
    // the caller it was not queued.
    if (threads_.empty()) {
      Dequeue(*job);
      return false;
    }
  }
  work_.notify_all();
  return true;
}

void ConversionWorker::Refuse(ConversionJob& job, ConversionJob::Refusal why) {
  job.refusal = why;
  job.code = kConvNoMemory;
  job.created = true;
  job.phase.store(ConversionJob::kDone, std::memory_order_release);
  Wake();
}

int ConversionWorker::Busy(const std::string& share) const {
  int n = 0;
  // Abandoned jobs are left out: their thread may still run, but they no longer count for their
  // share.
  for (const auto& j : busy_) n += !j->abandoned && j->share == share;
  return n;
}

bool ConversionWorker::IsSmall(const ConversionJob& job) const {
  // Reading a header is quick: a job not yet planned counts as small.
  return !job.planned || memory_.IsSmall(GrantOf(job, memory_));
}

bool ConversionWorker::MayStart(const ConversionJob& job) const {
  if (IsSmall(job)) return true;
  int large = 0;
  for (const auto& j : busy_) large += !j->abandoned && !IsSmall(*j);
  // A large job starts while fewer than kThreads large ones run, or when its share runs none at
  // all, so every share can get one large job going.
  return large < kThreads || Busy(job.share) == 0;
}

bool ConversionWorker::Ready(const ConversionJob& job) const {
  // A job whose planning found no memory waits until ended_ moves, that is, until some busy job
  // has ended since it was put back.
  return job.planned || !job.plan_waits || job.plan_waits_for != ended_;
}

bool ConversionWorker::AnyStartable() const {
  for (const auto& j : queue_) {
    if (!Ready(*j) || !MayStart(*j)) continue;
    // An unplanned job is startable at once, because its planning starts from a zero grant.
    if (!j->planned) return true;
    const uint64_t grant = GrantOf(*j, memory_);
    if (memory_.InUse() + grant <= memory_.Limit(grant)) return true;
  }
  return false;
}

void ConversionWorker::StartThreadIfNeeded() {
  // A thread is added only when none is idle, the pool is below kMaxThreads, and some queued job
  // could start now.
  if (stopping_ || idle_ > 0 || static_cast<int>(threads_.size()) >= kMaxThreads || !AnyStartable()) return;
  try {
    threads_.emplace_back([this] { Loop(); });
  } catch (const std::system_error&) {
    Log::Get().Print(Log::kAlways, "is$ue: ConversionWorker: no thread could be started\n");
  }
}

void ConversionWorker::Enqueue(const std::shared_ptr<ConversionJob>& job) {
  // upper_bound keeps jobs with equal times in arrival order. A job put back after planning or by
  // RunAgain returns to the place of its first queue time.
  auto at = std::upper_bound(queue_.begin(), queue_.end(), job,
                             [](const auto& a, const auto& b) { return a->queued_ns < b->queued_ns; });
  queue_.insert(at, job);
  queued_input_ += job->input.Size();
  // Only planned jobs carry work, and AfterPlanning checks that total against kMaxQueuedWork.
  if (job->planned) queued_work_ += job->plan.work;
}

void ConversionWorker::Dequeue(const ConversionJob& job) {
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& j) { return j.get() == &job; });
  if (it == queue_.end()) return;
  // The clamps keep the totals from wrapping below zero.
  queued_input_ -= std::min<uint64_t>(queued_input_, job.input.Size());
  if (job.planned) queued_work_ -= std::min(queued_work_, job.plan.work);
  queue_.erase(it);
}

std::shared_ptr<ConversionJob> ConversionWorker::Pick(uint64_t& grant) {
  // Jobs that waited long first (the oldest first), then small jobs, then those of the
  // shares that run the fewest, the smaller first, the older first.
  const int64_t now = SteadyNowNs();
  const int64_t ageing = std::chrono::duration_cast<std::chrono::nanoseconds>(ageing_).count();
  struct Rank {
    bool fresh;
    int64_t aged_since;
    bool large;
    int busy;
    uint64_t memory;
    size_t at;
  };
  std::vector<Rank> order;
  for (size_t i = 0; i < queue_.size(); ++i) {
    const ConversionJob& j = *queue_[i];
    if (!Ready(j) || !MayStart(j)) continue;
    const bool aged = now - j.queued_ns >= ageing;
    order.push_back(
        {!aged, aged ? j.queued_ns : 0, !IsSmall(j), Busy(j.share), j.planned ? GrantOf(j, memory_) : 0, i});
  }
  // Aged jobs (fresh false) sort first, the oldest first. Fresh jobs all have aged_since 0, so
  // among them small comes before large, then fewer busy in the share, then the smaller grant,
  // then the earlier queue place.
  std::sort(order.begin(), order.end(), [](const Rank& a, const Rank& b) {
    return std::tie(a.fresh, a.aged_since, a.large, a.busy, a.memory, a.at) <
           std::tie(b.fresh, b.aged_since, b.large, b.busy, b.memory, b.at);
  });
  // An aged job that waits for its memory keeps it from the jobs queued after it: no
  // large one starts before it. A small one (quick) starts only while the large ones
  // running hold that memory anyway or its own leaves the aged job room beside it, so
  // that small pictures still pass a heavy page and the aged job waits for no new one.
  uint64_t small_held = 0;
  for (const auto& j : busy_) {
    if (j->planned && IsSmall(*j)) small_held += GrantOf(*j, memory_);
  }
  // Whatever running jobs hold apart from the grants of small planned ones counts as held by large
  // ones, including memory used while planning.
  const uint64_t large_held = memory_.InUse() - std::min(memory_.InUse(), small_held);
  int64_t held_back_after = INT64_MAX;
  uint64_t kept = 0;
  for (const Rank& r : order) {
    std::shared_ptr<ConversionJob> job = queue_[r.at];
    // Only jobs queued after the held-back aged job are limited; that job itself and older ones
    // are not.
    const bool newer = job->queued_ns > held_back_after;
    if (newer && r.large) continue;
    grant = 0;
    // An unplanned job is picked with grant 0, to be planned.
    if (job->planned) {
      grant = GrantOf(*job, memory_);
      const uint64_t room = memory_.Limit(kept);
      // Example: room 100 MB, large jobs hold 60 MB, small ones 5 MB (so 65 MB in use), and the
      // aged job keeps 30 MB. A small job of 10 MB is passed over (60 + 30 fits, 65 + 10 + 30 does
      // not), while one of 5 MB starts.
      if (newer && large_held + kept <= room && memory_.InUse() + grant + kept > room) continue;
      if (!memory_.TryTake(grant)) {
        // It waits for memory; a later one may fit.
        if (!r.fresh && held_back_after == INT64_MAX) {
          held_back_after = job->queued_ns;
          kept = grant;
        }
        continue;
      }
    }
    Dequeue(*job);
    return job;
  }
  return nullptr;
}

bool ConversionWorker::GiveUpIfOverdue(ConversionJob& job) {
  if (job.Done()) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!job.busy || job.phase.load(std::memory_order_relaxed) != ConversionJob::kRunning || job.abandoned) {
      return false;
    }
    // The thread lives while it is busy with the job, and so does its clock.
    const int64_t used = ClockNs(job.cpu_clock) - job.cpu_start_ns;
    if (used < std::chrono::duration_cast<std::chrono::nanoseconds>(deadline_).count()) return false;
  }
  GiveUp(job);
  return true;
}

void ConversionWorker::GiveUp(ConversionJob& job) {
  int64_t never = 0;
  // Only the first give-up time is kept; later calls leave it unchanged.
  job.given_up_ns.compare_exchange_strong(never, SteadyNowNs(), std::memory_order_relaxed);
  job.stop.store(true, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t queued = queue_.size();
    Dequeue(job);
    if (queue_.size() != queued) {
      Log::Get().Print(91, "ConversionWorker: a queued conversion given up, never to run; %s\n", State().c_str());
      return;
    }
    if (!job.busy || job.abandoned) return;
    Log::Get().Print(91, "ConversionWorker: a conversion under way given up, asked to stop\n");
    // The thread may stay busy with it a while (its memory still counts): others serve
    // the queue meanwhile.
    job.abandoned = true;
    StartThreadIfNeeded();
  }
  work_.notify_all();
}

void ConversionWorker::EndBusy(const std::shared_ptr<ConversionJob>& job) {
  busy_.erase(std::find(busy_.begin(), busy_.end(), job));
  job->busy = false;
  // ended_ counts finished busy turns, planning included, and Ready compares against it to let
  // plan-waiting jobs try again.
  ++ended_;
}

void ConversionWorker::AfterPlanning(const std::shared_ptr<ConversionJob>& job,
                                     const std::optional<ConversionJob::Plan>& plan) {
  if (job->stop.load(std::memory_order_relaxed)) return;  // given up meanwhile: dropped
  if (!plan) {
    // No memory to read its header now: once another job ends, or never when none
    // holds any.
    if (memory_.InUse() == 0) {
      Log::Get().Print(Log::kAlways, "is$ue: ConversionWorker: no memory to read a picture's header (refused)\n");
      Refuse(*job, ConversionJob::kBeyondCeiling);
      return;
    }
    job->plan_waits = true;
    job->plan_waits_for = ended_;
    Enqueue(job);
    return;
  }
  job->plan = *plan;
  job->planned = true;
  job->plan_waits = false;
  // A job whose least memory exceeds what one job may hold could never run, so it is refused now.
  if (job->plan.least > memory_.Limit(job->plan.least)) {
    Log::Get().Print(Log::kAlways, "is$ue: ConversionWorker: a conversion needs %llu MB, more than %llu MB (refused)\n",
                     Mb(job->plan.least), Mb(memory_.Limit(job->plan.least)));
    Refuse(*job, ConversionJob::kBeyondCeiling);
    return;
  }
  // The check on queued_work_ > 0 lets one job of any size through when no planned work is
  // waiting.
  if (queued_work_ > 0 && queued_work_ + job->plan.work > kMaxQueuedWork) {
    Log::Get().Print(Log::kAlways,
                     "is$ue: ConversionWorker: %llu million picture samples wait already; one of %llu million more "
                     "is refused\n",
                     static_cast<unsigned long long>(queued_work_ / 1000000),
                     static_cast<unsigned long long>(job->plan.work / 1000000));
    Refuse(*job, ConversionJob::kTooMuchQueued);
    return;
  }
  // Back to its place in the queue, planned; the next look admits it.
  Enqueue(job);
}

bool ConversionWorker::RunAgain(const std::shared_ptr<ConversionJob>& job, uint64_t wanted) {
  if (job->stop.load(std::memory_order_relaxed) || job->runs >= kMaxRuns || stopping_) return false;
  // What it wanted and a quarter more, as far as one job may hold.
  uint64_t need = wanted + wanted / 4;
  need = std::min(need, memory_.Limit(need));
  // No rerun happens when even the wanted amount passes the limit, or when the capped need is no
  // more than the grant already had. Example: wanted 40 MB gives need 50 MB, and a previous grant
  // of 48 MB allows the rerun at 50 MB.
  if (wanted > memory_.Limit(wanted) || need <= GrantOf(*job, memory_)) return false;
  Log::Get().Print(Log::kAlways,
                   "is$ue: ConversionWorker: a conversion met the memory ceiling at %llu MB (planned %llu MB); it runs "
                   "again once %llu MB are free\n",
                   Mb(wanted), Mb(job->plan.memory), Mb(need));
  job->plan.memory = job->plan.least = need;
  // The results of the run that met the ceiling are reset, so the next run starts like a first
  // one.
  job->code = -1;
  job->created = false;
  job->produced = 0;
  job->ceiling_reached = false;
  job->started_ns.store(0, std::memory_order_relaxed);
  job->phase.store(ConversionJob::kQueued, std::memory_order_release);
  // It keeps its first queued_ns, so it ranks by its original queue time.
  Enqueue(job);
  return true;
}

void ConversionWorker::Loop() {
  // The lock is held throughout, except while a job is planned or run.
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopping_) return;
    uint64_t grant = 0;
    std::shared_ptr<ConversionJob> job = Pick(grant);
    if (!job) {
      ++idle_;
      work_.wait(lock);
      --idle_;
      continue;
    }
    // A job being planned is busy too, so it counts for its share and moves ended_ when planning
    // ends.
    job->busy = true;
    busy_.push_back(job);
    if (!job->planned) {
      lock.unlock();
      std::optional<ConversionJob::Plan> plan;
      {
        // Reading the picture's header takes memory too: it counts, from no grant.
        ConversionMemory::Account account(memory_, 0);
        ConversionMemory::Watch counted(account);
        plan = job->Planned();
      }
      lock.lock();
      EndBusy(job);
      AfterPlanning(job, plan);
      StartThreadIfNeeded();
      work_.notify_all();
      continue;
    }
    ++job->runs;
    job->started_ns.store(SteadyNowNs(), std::memory_order_relaxed);
    // The thread's own CPU clock is kept so that GiveUpIfOverdue can read it from another thread.
    // The CLOCK_THREAD_CPUTIME_ID fallback reads the clock of whichever thread calls.
    if (::pthread_getcpuclockid(::pthread_self(), &job->cpu_clock) != 0) job->cpu_clock = CLOCK_THREAD_CPUTIME_ID;
    job->cpu_start_ns = ClockNs(job->cpu_clock);
    job->phase.store(ConversionJob::kRunning, std::memory_order_release);
    lock.unlock();
    uint64_t wanted = 0;
    {
      // The grant goes back when the run ends, given up or not.
      ConversionMemory::Account account(memory_, grant);
      // Its input and output room are its own from the start.
      (void)account.Charge(uint64_t{job->input.Size()} + job->plan.room);
      job->RunHere(&account);
      // The run counts as having met the ceiling when the account refused any charge.
      job->ceiling_reached = account.refusals() > 0;
      wanted = account.wanted();
    }
    const int64_t ended = SteadyNowNs();
    lock.lock();
    EndBusy(job);
    if (job->stop.load(std::memory_order_relaxed)) {
      const int64_t asked = job->given_up_ns.load(std::memory_order_relaxed);
      Log::Get().Print(91, "ConversionWorker: a conversion given up ended %lld ms after it was asked to stop; %s\n",
                       static_cast<long long>(asked > 0 ? (ended - asked) / 1000000 : -1), State().c_str());
    }
    // A stopped job is not rerun, since RunAgain checks stop; every other end without a rerun is
    // published as done.
    if (!(job->ceiling_reached && job->code != kConvOk && RunAgain(job, wanted))) {
      // Release ordering publishes code, created and produced together with the phase.
      job->phase.store(ConversionJob::kDone, std::memory_order_release);
      Wake();
    }
    StartThreadIfNeeded();
    work_.notify_all();
  }
}

std::string ConversionWorker::State() const {
  int running = 0;
  for (const auto& j : busy_) running += !j->abandoned;
  char text[160];
  std::snprintf(text, sizeof text,
                "%d queued, %d running, %d given up still running, %llu MB of conversion memory in use",
                static_cast<int>(queue_.size()), running, static_cast<int>(busy_.size()) - running,
                Mb(memory_.InUse()));
  return text;
}

void ConversionWorker::Wake() {
  uint64_t one = 1;
  // Each Wake adds one to the eventfd counter, which stays readable until ClearWake reads it.
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

void ConversionWorker::ClearWake() {
  uint64_t count;
  // One read returns the whole count and resets it to zero; on a zero counter the non-blocking
  // read fails and nothing changes.
  if (wake_ >= 0) (void)!::read(wake_, &count, sizeof count);
}

bool ConversionWorker::HasWork() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !queue_.empty() || !busy_.empty();
}

int ConversionWorker::ThreadCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(threads_.size());
}

int ConversionWorker::Queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(queue_.size());
}

