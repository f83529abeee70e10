#include "conversion/ConversionWorker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "converters/ConversionStop.h"
#include "system/Log.h"

namespace {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void ConversionJob::RunHere() {
  ConvStream s;
  s.next_in = reinterpret_cast<uint8_t*>(input.Data());
  s.avail_in = input.Size();
  s.next_out = reinterpret_cast<uint8_t*>(output.WritePtr());
  s.avail_out = room;
  ConversionStop::Watch watch(stop);
  bool made = false;
  code = run ? run(type, s, params, made) : kConvNoConverter;
  created = made;
  // A converter that claims more room than it was given made nothing usable.
  produced = s.avail_out <= room ? room - s.avail_out : 0;
  if (s.avail_out > room && code == kConvOk) code = kConvException;
}

ConversionWorker::ConversionWorker(std::chrono::milliseconds deadline) : deadline_(deadline) {
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ConversionWorker::~ConversionWorker() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (const auto& job : running_) job->stop.store(true, std::memory_order_relaxed);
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
    queue_.push_back(job);
    StartThreadIfNeeded();
    if (threads_.empty()) {
      queue_.pop_back();
      return false;
    }
  }
  work_.notify_one();
  return true;
}

bool ConversionWorker::StartThreadIfNeeded() {
  const int serving = static_cast<int>(threads_.size()) - abandoned_;
  if (queue_.empty() || idle_ >= static_cast<int>(queue_.size()) || serving >= kThreads ||
      static_cast<int>(threads_.size()) >= kMaxThreads) {
    return false;
  }
  try {
    threads_.emplace_back([this] { Loop(); });
    return true;
  } catch (const std::system_error&) {
    Log::Get().Print(Log::kAlways, "is$ue: ConversionWorker: no thread could be started\n");
    return false;
  }
}

bool ConversionWorker::GiveUpIfOverdue(ConversionJob& job) {
  if (job.phase.load(std::memory_order_acquire) != ConversionJob::kRunning) return false;
  const int64_t ran = SteadyNowNs() - job.started_ns.load(std::memory_order_relaxed);
  if (ran < std::chrono::duration_cast<std::chrono::nanoseconds>(deadline_).count()) return false;
  GiveUp(job);
  return true;
}

void ConversionWorker::GiveUp(ConversionJob& job) {
  job.stop.store(true, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto queued = std::find_if(queue_.begin(), queue_.end(), [&](const auto& j) { return j.get() == &job; });
    if (queued != queue_.end()) {
      queue_.erase(queued);
      return;
    }
    const bool running =
        std::any_of(running_.begin(), running_.end(), [&](const auto& j) { return j.get() == &job; });
    if (!running || job.abandoned) return;
    job.abandoned = true;
    ++abandoned_;
    // The thread may stay busy with it a while: another serves the queue meanwhile.
    if (!StartThreadIfNeeded()) return;
  }
  work_.notify_one();
}

void ConversionWorker::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    std::shared_ptr<ConversionJob> job = std::move(queue_.front());
    queue_.pop_front();
    running_.push_back(job);
    job->started_ns.store(SteadyNowNs(), std::memory_order_relaxed);
    job->phase.store(ConversionJob::kRunning, std::memory_order_release);
    lock.unlock();
    job->RunHere();
    lock.lock();
    running_.erase(std::find(running_.begin(), running_.end(), job));
    if (job->abandoned) --abandoned_;
    job->phase.store(ConversionJob::kDone, std::memory_order_release);
    Wake();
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
  return !queue_.empty() || !running_.empty();
}

int ConversionWorker::ThreadCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(threads_.size());
}
