// Conversions on the worker's threads: results come back with a wake-up, a job past the
// deadline is asked to stop and given up, and one that will not stop does not hold up
// the jobs behind it.
#include "conversion/ConversionWorker.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "converters/ConversionStop.h"

namespace {

using namespace std::chrono_literals;

// Waits for the worker's wake handle; false after `limit`.
bool WaitForWake(ConversionWorker& worker, std::chrono::milliseconds limit) {
  pollfd p{worker.WakeHandle(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

bool WaitUntilDone(ConversionWorker& worker, const ConversionJob& job, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!job.Done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    WaitForWake(worker, 50ms);
    worker.ClearWake();
  }
  return true;
}

std::shared_ptr<ConversionJob> Job(ConversionJob::Run run, const std::string& input, uint32_t room = 64) {
  auto job = std::make_shared<ConversionJob>();
  job->type = 3;
  job->params.param = 85;
  job->run = run;
  job->input.Append(input);
  job->output.Reserve(room);
  job->room = room;
  return job;
}

// Copies the input reversed, on whatever thread runs it, and notes that thread.
std::thread::id g_ran_on;
int Reverse(int type, ConvStream& s, const ConvParams& params, bool& created) {
  created = true;
  g_ran_on = std::this_thread::get_id();
  if (type != 3 || params.param != 85 || s.avail_in > s.avail_out) return kConvOutputTooSmall;
  for (uint32_t i = 0; i < s.avail_in; ++i) s.next_out[i] = s.next_in[s.avail_in - 1 - i];
  s.next_out += s.avail_in;
  s.avail_out -= s.avail_in;
  s.total_out = s.avail_in;
  return kConvOk;
}

// Runs until asked to stop (as the converters do between pieces of work).
int UntilStopped(int, ConvStream&, const ConvParams&, bool& created) {
  created = true;
  while (!ConversionStop::Requested()) std::this_thread::sleep_for(1ms);
  return kConvJpegStage;
}

// Never looks at the stop request: ends only when the test lets it.
std::atomic<bool> g_release{false};
int Stubborn(int, ConvStream&, const ConvParams&, bool& created) {
  created = true;
  while (!g_release.load()) std::this_thread::sleep_for(1ms);
  return kConvOk;
}

}  // namespace

TEST(ConversionWorker, ConvertsOnAThreadOfItsOwnAndWakesTheEngine) {
  ConversionWorker worker;
  ASSERT_GE(worker.WakeHandle(), 0);
  EXPECT_EQ(worker.ThreadCount(), 0) << "no thread before the first job";
  auto job = Job(&Reverse, "abcdef");
  ASSERT_TRUE(worker.Submit(job));
  ASSERT_TRUE(WaitForWake(worker, 10s));
  ASSERT_TRUE(WaitUntilDone(worker, *job, 10s));
  EXPECT_NE(g_ran_on, std::this_thread::get_id());
  EXPECT_TRUE(job->created);
  EXPECT_EQ(job->code, kConvOk);
  ASSERT_EQ(job->produced, 6u);
  EXPECT_EQ(std::string(job->output.WritePtr(), job->produced), "fedcba");
  worker.ClearWake();
  EXPECT_FALSE(WaitForWake(worker, 0ms)) << "the wake-up was read";
  EXPECT_FALSE(worker.GiveUpIfOverdue(*job)) << "a finished job is never overdue";
}

TEST(ConversionWorker, RunsHereWithoutAWorker) {
  auto job = Job(&Reverse, "xyz");
  job->RunHere();
  EXPECT_EQ(g_ran_on, std::this_thread::get_id());
  EXPECT_EQ(job->code, kConvOk);
  EXPECT_EQ(job->produced, 3u);
}

TEST(ConversionWorker, AJobPastTheDeadlineIsAskedToStop) {
  ConversionWorker worker(100ms);
  auto job = Job(&UntilStopped, "slow");
  ASSERT_TRUE(worker.Submit(job));
  while (job->phase.load() == ConversionJob::kQueued) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(worker.GiveUpIfOverdue(*job)) << "just started";
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(worker.GiveUpIfOverdue(*job));
  EXPECT_TRUE(job->stop.load());
  ASSERT_TRUE(WaitUntilDone(worker, *job, 10s)) << "the converter saw the request";
  EXPECT_EQ(job->code, kConvJpegStage);
}

TEST(ConversionWorker, AJobThatWillNotStopDoesNotHoldUpTheOthers) {
  g_release = false;
  ConversionWorker worker(50ms);
  std::vector<std::shared_ptr<ConversionJob>> stubborn;
  // Every serving thread busy with a job that ignores the stop request...
  for (int i = 0; i < ConversionWorker::kThreads; ++i) {
    stubborn.push_back(Job(&Stubborn, "x"));
    ASSERT_TRUE(worker.Submit(stubborn.back()));
  }
  for (auto& j : stubborn) {
    while (j->phase.load() == ConversionJob::kQueued) std::this_thread::sleep_for(1ms);
  }
  auto next = Job(&Reverse, "ok");
  ASSERT_TRUE(worker.Submit(next));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(next->phase.load(), ConversionJob::kQueued) << "all threads busy";
  // ...given up: other threads take the queue.
  for (auto& j : stubborn) EXPECT_TRUE(worker.GiveUpIfOverdue(*j));
  ASSERT_TRUE(WaitUntilDone(worker, *next, 10s));
  EXPECT_EQ(next->code, kConvOk);
  EXPECT_LE(worker.ThreadCount(), ConversionWorker::kMaxThreads);
  g_release = true;
  for (auto& j : stubborn) ASSERT_TRUE(WaitUntilDone(worker, *j, 10s));
}

TEST(ConversionWorker, AQueuedJobGivenUpNeverRuns) {
  g_release = false;
  ConversionWorker worker;
  std::vector<std::shared_ptr<ConversionJob>> busy;
  for (int i = 0; i < ConversionWorker::kThreads; ++i) {
    busy.push_back(Job(&Stubborn, "x"));
    ASSERT_TRUE(worker.Submit(busy.back()));
  }
  g_ran_on = {};
  auto queued = Job(&Reverse, "never");
  ASSERT_TRUE(worker.Submit(queued));
  worker.GiveUp(*queued);
  g_release = true;
  for (auto& j : busy) ASSERT_TRUE(WaitUntilDone(worker, *j, 10s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queued->phase.load(), ConversionJob::kQueued);
  EXPECT_EQ(g_ran_on, std::thread::id());
}

TEST(ConversionWorker, EndingTheWorkerStopsWhatRuns) {
  auto job = Job(&UntilStopped, "slow");
  {
    ConversionWorker worker;
    ASSERT_TRUE(worker.Submit(job));
    while (job->phase.load() == ConversionJob::kQueued) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(job->Done());
  EXPECT_TRUE(job->stop.load());
}
