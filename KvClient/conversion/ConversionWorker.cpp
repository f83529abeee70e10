#include "conversion/ConversionWorker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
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

// What a planned job is granted: what it asked for, as far as one job may ever hold.
uint64_t GrantOf(const ConversionJob& job, const ConversionMemory& memory) {
  return std::min(job.plan.memory, memory.Limit(job.plan.memory));
}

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

ConversionWorker::ConversionWorker(std::chrono::milliseconds deadline, uint64_t memory_ceiling)
    : deadline_(deadline), memory_(memory_ceiling) {
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ConversionWorker::~ConversionWorker() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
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
      Refuse(*job, ConversionJob::kTooMuchQueued);
      return true;
    }
    queue_.push_back(job);
    queued_input_ += job->input.Size();
    StartThreadIfNeeded();
    if (threads_.empty()) {
      queue_.pop_back();
      queued_input_ -= job->input.Size();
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
  return large < kThreads || Busy(job.share) == 0;
}

bool ConversionWorker::AnyStartable() const {
  for (const auto& j : queue_) {
    if (!MayStart(*j)) continue;
    if (!j->planned) return true;
    const uint64_t grant = GrantOf(*j, memory_);
    if (memory_.InUse() + grant <= memory_.Limit(grant)) return true;
  }
  return false;
}

void ConversionWorker::StartThreadIfNeeded() {
  if (stopping_ || idle_ > 0 || static_cast<int>(threads_.size()) >= kMaxThreads || !AnyStartable()) return;
  try {
    threads_.emplace_back([this] { Loop(); });
  } catch (const std::system_error&) {
    Log::Get().Print(Log::kAlways, "is$ue: ConversionWorker: no thread could be started\n");
  }
}

void ConversionWorker::Dequeue(const ConversionJob& job) {
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& j) { return j.get() == &job; });
  if (it == queue_.end()) return;
  queued_input_ -= std::min<uint64_t>(queued_input_, job.input.Size());
  queue_.erase(it);
}

std::shared_ptr<ConversionJob> ConversionWorker::Pick(uint64_t& grant) {
  // Small jobs first, then those of the shares that run the fewest, the smaller first,
  // the older first.
  struct Rank {
    bool large;
    int busy;
    uint64_t memory;
    size_t at;
  };
  std::vector<Rank> order;
  for (size_t i = 0; i < queue_.size(); ++i) {
    const ConversionJob& j = *queue_[i];
    if (MayStart(j)) order.push_back({!IsSmall(j), Busy(j.share), j.planned ? GrantOf(j, memory_) : 0, i});
  }
  std::sort(order.begin(), order.end(), [](const Rank& a, const Rank& b) {
    return std::tie(a.large, a.busy, a.memory, a.at) < std::tie(b.large, b.busy, b.memory, b.at);
  });
  for (const Rank& r : order) {
    std::shared_ptr<ConversionJob> job = queue_[r.at];
    grant = 0;
    if (job->planned) {
      grant = GrantOf(*job, memory_);
      if (!memory_.TryTake(grant)) continue;  // it waits for memory; a later one may fit
    }
    Dequeue(*job);
    return job;
  }
  return nullptr;
}

bool ConversionWorker::GiveUpIfOverdue(ConversionJob& job) {
  if (job.Done()) return false;
  if (SteadyNowNs() - job.queued_ns < std::chrono::duration_cast<std::chrono::nanoseconds>(deadline_).count()) {
    return false;
  }
  GiveUp(job);
  return true;
}

void ConversionWorker::GiveUp(ConversionJob& job) {
  job.stop.store(true, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t queued = queue_.size();
    Dequeue(job);
    if (queue_.size() != queued || !job.busy || job.abandoned) return;
    // The thread may stay busy with it a while (its memory still counts): others serve
    // the queue meanwhile.
    job.abandoned = true;
    StartThreadIfNeeded();
  }
  work_.notify_all();
}

void ConversionWorker::Loop() {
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
    job->busy = true;
    busy_.push_back(job);
    if (!job->planned) {
      // Reading the image's header is quick; it is not counted.
      lock.unlock();
      const std::optional<ConversionJob::Plan> plan = job->Planned();
      lock.lock();
      job->busy = false;
      busy_.erase(std::find(busy_.begin(), busy_.end(), job));
      if (plan) {
        job->plan = *plan;
        job->planned = true;
      }
      if (plan && job->plan.least > memory_.Limit(job->plan.least)) {
        Log::Get().Print(Log::kAlways,
                         "is$ue: ConversionWorker: a conversion needs %llu MB, more than %llu MB (refused)\n",
                         static_cast<unsigned long long>(job->plan.least >> 20),
                         static_cast<unsigned long long>(memory_.Limit(job->plan.least) >> 20));
        Refuse(*job, ConversionJob::kBeyondCeiling);
      } else if (!job->stop.load(std::memory_order_relaxed)) {
        // Back to its place in the queue, planned; the next look admits it.
        auto at = std::upper_bound(queue_.begin(), queue_.end(), job,
                                   [](const auto& a, const auto& b) { return a->queued_ns < b->queued_ns; });
        queue_.insert(at, job);
        queued_input_ += job->input.Size();
      }
      work_.notify_all();
      continue;
    }
    job->started_ns.store(SteadyNowNs(), std::memory_order_relaxed);
    job->phase.store(ConversionJob::kRunning, std::memory_order_release);
    lock.unlock();
    {
      // The grant goes back when the run ends, given up or not.
      ConversionMemory::Account account(memory_, grant);
      // Its input and output room are its own from the start.
      (void)account.Charge(uint64_t{job->input.Size()} + job->plan.room);
      job->RunHere(&account);
      job->ceiling_reached = account.refusals() > 0;
    }
    lock.lock();
    busy_.erase(std::find(busy_.begin(), busy_.end(), job));
    job->busy = false;
    job->phase.store(ConversionJob::kDone, std::memory_order_release);
    Wake();
    StartThreadIfNeeded();
    work_.notify_all();
  }
}

void ConversionWorker::Wake() {
  uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

void ConversionWorker::ClearWake() {
  uint64_t count;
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
