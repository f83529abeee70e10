// Conversions on the worker's threads: results come back with a wake-up, a run that used
// its time limit of processor time is asked to stop and given up (waiting in the queue
// costs nothing), and one that will not stop does not hold up the jobs behind it.
#include "conversion/ConversionWorker.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <functional>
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

// A job whose plan asks for `memory` bytes (large when beyond the small conversions'
// part of the ceiling), of a share.
std::shared_ptr<ConversionJob> LargeJob(ConversionJob::Run run, uint64_t memory, const std::string& input = "x",
                                        const std::string& share = "") {
  auto job = Job(run, input);
  job->share = share;
  job->announced_size = memory;
  job->planner = [](int, const ByteBuffer&, uint64_t announced) {
    ConversionJob::Plan p;
    p.room = 64;
    p.memory = p.least = announced;
    return p;
  };
  return job;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Copies the input reversed, on whatever thread runs it, and notes that thread.
std::atomic<std::thread::id> g_ran_on;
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

// Runs until asked to stop (as the converters do between pieces of work), sleeping
// meanwhile or working.
int UntilStopped(int, ConvStream&, const ConvParams&, bool& created) {
  created = true;
  while (!ConversionStop::Requested()) std::this_thread::sleep_for(1ms);
  return kConvJpegStage;
}
std::atomic<uint64_t> g_spun{0};
int WorksUntilStopped(int, ConvStream&, const ConvParams&, bool& created) {
  created = true;
  uint64_t n = 0;
  while (!ConversionStop::Requested()) n = n * 6364136223846793005u + 1442695040888963407u;
  g_spun = n;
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
  EXPECT_NE(g_ran_on.load(), std::this_thread::get_id());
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
  EXPECT_EQ(g_ran_on.load(), std::this_thread::get_id());
  EXPECT_EQ(job->code, kConvOk);
  EXPECT_EQ(job->produced, 3u);
}

// The limit counts the processor time of the run itself: a run that works past it is
// asked to stop; one that has run as long but worked little (its thread waited, as on a
// busy computer) goes on.
TEST(ConversionWorker, ARunPastItsTimeOfWorkIsAskedToStop) {
  struct Case {
    const char* name;
    ConversionJob::Run run;
    bool given_up;
  };
  for (const Case& c : {Case{"working", &WorksUntilStopped, true}, Case{"waiting", &UntilStopped, false}}) {
    SCOPED_TRACE(c.name);
    ConversionWorker worker(100ms);
    auto job = Job(c.run, "slow");
    ASSERT_TRUE(worker.Submit(job));
    while (job->phase.load() == ConversionJob::kQueued) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(worker.GiveUpIfOverdue(*job)) << "just started";
    if (c.given_up) {
      ASSERT_TRUE(WaitFor([&] { return worker.GiveUpIfOverdue(*job); }));
      EXPECT_TRUE(job->stop.load());
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(worker.GiveUpIfOverdue(*job)) << "three times the limit in wall time, little work";
      EXPECT_FALSE(job->stop.load());
      worker.GiveUp(*job);
    }
    ASSERT_TRUE(WaitUntilDone(worker, *job, 10s)) << "the converter saw the request";
    EXPECT_EQ(job->code, kConvJpegStage);
  }
}

TEST(ConversionWorker, JobsGivenUpThatWillNotStopDoNotHoldUpTheQueue) {
  g_release = false;
  ConversionWorker worker(50ms);
  std::vector<std::shared_ptr<ConversionJob>> stubborn;
  // Four large jobs that ignore the stop request, two at a time...
  for (int i = 0; i < 4; ++i) {
    stubborn.push_back(LargeJob(&Stubborn, 40 << 20));
    ASSERT_TRUE(worker.Submit(stubborn.back()));
  }
  const auto running = [&] {
    int n = 0;
    for (auto& j : stubborn) n += j->phase.load() == ConversionJob::kRunning;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return running() == ConversionWorker::kThreads; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running(), ConversionWorker::kThreads) << "large jobs of one site: two at a time";
  // ...each given up while it still runs: the others take the queue.
  ASSERT_TRUE(WaitFor([&] {
    for (auto& j : stubborn) {
      if (j->phase.load() == ConversionJob::kRunning) worker.GiveUp(*j);
    }
    return running() == 4;
  }));
  auto next = LargeJob(&Reverse, 40 << 20, "ok");
  ASSERT_TRUE(worker.Submit(next));
  ASSERT_TRUE(WaitUntilDone(worker, *next, 10s)) << "four jobs given up and still running stop nothing";
  EXPECT_EQ(next->code, kConvOk);
  EXPECT_LE(worker.ThreadCount(), ConversionWorker::kMaxThreads);
  // What they hold counts until they really end.
  EXPECT_EQ(worker.memory().InUse(), 4u * (40u << 20));
  g_release = true;
  for (auto& j : stubborn) ASSERT_TRUE(WaitUntilDone(worker, *j, 10s));
  EXPECT_EQ(worker.memory().InUse(), 0u);
}

TEST(ConversionWorker, AQueuedJobGivenUpNeverRuns) {
  g_release = false;
  ConversionWorker worker;
  std::vector<std::shared_ptr<ConversionJob>> busy;
  for (int i = 0; i < ConversionWorker::kThreads; ++i) {
    busy.push_back(LargeJob(&Stubborn, 40 << 20));
    ASSERT_TRUE(worker.Submit(busy.back()));
  }
  g_ran_on = std::thread::id();
  auto queued = LargeJob(&Reverse, 40 << 20, "never");
  ASSERT_TRUE(worker.Submit(queued));
  worker.GiveUp(*queued);
  g_release = true;
  for (auto& j : busy) ASSERT_TRUE(WaitUntilDone(worker, *j, 10s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queued->phase.load(), ConversionJob::kQueued);
  EXPECT_EQ(g_ran_on.load(), std::thread::id());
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

namespace {

// Runs until the test lets the job of its input's first letter go ('a'..'z'), asked to
// stop or not.
std::atomic<uint32_t> g_let_go{0};
int Held(int, ConvStream& s, const ConvParams&, bool& created) {
  created = true;
  const uint32_t bit = 1u << ((s.next_in[0] - 'a') & 31);
  while (!(g_let_go.load() & bit)) std::this_thread::sleep_for(1ms);
  return kConvOk;
}

// Lets every held job go when a test ends, also early (declared after the worker, so
// that the worker's end does not wait for them forever).
struct LetAllGo {
  ~LetAllGo() { g_let_go = ~0u; }
};

// Allocates `avail_in` MB in 1 MB steps as the converters do (counted by the hook of the
// proxy's allocator: here by hand), then gives them back.
std::atomic<int> g_allocating_runs{0};
int Allocating(int, ConvStream& s, const ConvParams&, bool& created) {
  ++g_allocating_runs;
  created = true;
  const uint64_t mb = s.avail_in;
  uint64_t taken = 0;
  int code = kConvOk;
  for (; taken < mb; ++taken) {
    if (!ConversionMemory::OnAllocated(1 << 20)) {
      code = kConvNoMemory;
      break;
    }
  }
  for (; taken > 0; --taken) ConversionMemory::OnFreed(1 << 20);
  return code;
}

}  // namespace

// The ceiling over all conversions: a job waits in the queue while its memory is not
// free, a job given up holds its memory until its run really ends, and a job that could
// never have its memory is refused at once.
TEST(ConversionWorker, MemoryBeyondTheCeilingWaitsOrIsRefused) {
  g_let_go = 0;
  constexpr uint64_t kMB = 1 << 20;
  ConversionWorker worker(10s, 100 * kMB);  // large jobs: 68 MB together
  LetAllGo guard;
  const uint64_t limit = worker.memory().Limit(60 * kMB);
  ASSERT_EQ(limit, 68 * kMB);
  auto a = LargeJob(&Held, 60 * kMB, "a", "one.test");
  auto b = LargeJob(&Held, 60 * kMB, "b", "two.test");
  ASSERT_TRUE(worker.Submit(a));
  ASSERT_TRUE(WaitFor([&] { return a->phase.load() == ConversionJob::kRunning; }));
  ASSERT_TRUE(worker.Submit(b));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(b->phase.load(), ConversionJob::kQueued) << "its memory is not free";
  // Given up, the first still holds its memory until it ends.
  worker.GiveUp(*a);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(b->phase.load(), ConversionJob::kQueued);
  EXPECT_EQ(worker.memory().InUse(), 60 * kMB);
  g_let_go = 1u << ('a' - 'a');
  ASSERT_TRUE(WaitFor([&] { return b->phase.load() != ConversionJob::kQueued; }));
  EXPECT_EQ(worker.memory().InUse(), 60 * kMB) << "the second holds it now";
  // Beyond what one large job may hold: refused, never run.
  struct Case {
    const char* name;
    uint64_t memory;
  };
  for (const Case& c : {Case{"beyond the large jobs' part", 69 * kMB}, Case{"beyond the whole ceiling", 500 * kMB}}) {
    SCOPED_TRACE(c.name);
    auto huge = LargeJob(&Held, c.memory, "z", "three.test");
    ASSERT_TRUE(worker.Submit(huge));
    ASSERT_TRUE(WaitUntilDone(worker, *huge, 10s));
    EXPECT_EQ(huge->refusal, ConversionJob::kBeyondCeiling);
    EXPECT_EQ(huge->code, kConvNoMemory);
    EXPECT_LT(huge->started_ns.load(), 1) << "never ran";
  }
  // The inputs that wait count too: more of them than the ceiling is refused at once.
  {
    ConversionWorker tiny(10s, 1 * kMB);
    auto flood = Job(&Reverse, std::string(2 * kMB, 'f'));
    ASSERT_TRUE(tiny.Submit(flood));
    EXPECT_TRUE(flood->Done());
    EXPECT_EQ(flood->refusal, ConversionJob::kTooMuchQueued);
  }
  g_let_go = ~0u;
  ASSERT_TRUE(WaitUntilDone(worker, *b, 10s));
  EXPECT_EQ(b->code, kConvOk);
  EXPECT_EQ(worker.memory().InUse(), 0u);
  EXPECT_LE(worker.memory().Peak(), limit);
}

// A small job finds its memory in the part kept for small ones while large jobs hold the
// rest, and a thread while large ones fill theirs.
TEST(ConversionWorker, ASmallJobPassesLargeOnesThatHoldTheRest) {
  g_let_go = 0;
  constexpr uint64_t kMB = 1 << 20;
  ConversionWorker worker(10s, 100 * kMB);
  LetAllGo guard;
  std::vector<std::shared_ptr<ConversionJob>> large;
  for (const char* input : {"a", "b", "c"}) {
    large.push_back(LargeJob(&Held, 34 * kMB, input, "heavy.test"));
    ASSERT_TRUE(worker.Submit(large.back()));
  }
  const auto count = [&](int phase) {
    int n = 0;
    for (auto& j : large) n += j->phase.load() == phase;
    return n;
  };
  // Two of them hold what large jobs may (68 MB); the third waits for memory.
  ASSERT_TRUE(WaitFor([&] { return count(ConversionJob::kRunning) == 2; }));
  auto small = Job(&Reverse, "small");
  small->share = "heavy.test";  // even of the same site
  ASSERT_TRUE(worker.Submit(small));
  ASSERT_TRUE(WaitUntilDone(worker, *small, 5s));
  EXPECT_EQ(small->code, kConvOk);
  EXPECT_EQ(count(ConversionJob::kQueued), 1);
  g_let_go = ~0u;
  for (auto& j : large) ASSERT_TRUE(WaitUntilDone(worker, *j, 10s));
}

// One site's large jobs fill their threads; another site's large job gets one of its own
// and runs beside them, ahead of the first site's queued ones.
TEST(ConversionWorker, AnotherSitesJobDoesNotWaitBehindOneSitesQueue) {
  g_let_go = 0;
  ConversionWorker worker;
  LetAllGo guard;
  std::vector<std::shared_ptr<ConversionJob>> heavy;
  for (const char* input : {"a", "b", "c", "d", "e"}) {
    heavy.push_back(LargeJob(&Held, 40 << 20, input, "heavy.test"));
    ASSERT_TRUE(worker.Submit(heavy.back()));
  }
  // Which run first depends on which header was read first; two of them do.
  const auto in = [&](int phase) {
    std::vector<size_t> at;
    for (size_t i = 0; i < heavy.size(); ++i) {
      if (heavy[i]->phase.load() == phase) at.push_back(i);
    }
    return at;
  };
  ASSERT_TRUE(WaitFor([&] { return in(ConversionJob::kRunning).size() == 2; }));
  const std::vector<size_t> running = in(ConversionJob::kRunning);
  auto other = LargeJob(&Reverse, 40 << 20, "other", "other.test");
  ASSERT_TRUE(worker.Submit(other));
  ASSERT_TRUE(WaitUntilDone(worker, *other, 5s));
  EXPECT_EQ(other->code, kConvOk);
  const std::vector<size_t> queued = in(ConversionJob::kQueued);
  ASSERT_EQ(queued.size(), 3u) << "still waiting behind their site's two";
  // The queue goes on in its order.
  g_let_go = 1u << running[0];
  ASSERT_TRUE(WaitFor([&] { return heavy[queued[0]]->phase.load() == ConversionJob::kRunning; }));
  EXPECT_EQ(heavy[queued[1]]->phase.load(), ConversionJob::kQueued);
  g_let_go = ~0u;
  for (auto& j : heavy) ASSERT_TRUE(WaitUntilDone(worker, *j, 10s));
}

// A job admitted to the queue waits there as long as the jobs before it take, however
// much longer than the time limit of a run: it is never given up for its wait.
TEST(ConversionWorker, AQueuedJobWaitsAsLongAsItTakes) {
  g_let_go = 0;
  ConversionWorker worker(200ms);
  LetAllGo guard;
  std::vector<std::shared_ptr<ConversionJob>> jobs;
  for (const char* input : {"a", "b", "c"}) {
    jobs.push_back(LargeJob(&Held, 40 << 20, input, "one.test"));
    ASSERT_TRUE(worker.Submit(jobs.back()));
  }
  const auto queued = [&]() -> std::shared_ptr<ConversionJob> {
    int running = 0;
    std::shared_ptr<ConversionJob> waiting;
    for (auto& j : jobs) {
      if (j->phase.load() == ConversionJob::kRunning) ++running;
      if (j->phase.load() == ConversionJob::kQueued) waiting = j;
    }
    return running == 2 ? waiting : nullptr;
  };
  ASSERT_TRUE(WaitFor([&] { return queued() != nullptr; }));
  const std::shared_ptr<ConversionJob> third = queued();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(third->phase.load(), ConversionJob::kQueued);
  EXPECT_FALSE(worker.GiveUpIfOverdue(*third)) << "waiting is no work";
  EXPECT_FALSE(third->stop.load());
  g_let_go = ~0u;
  for (auto& j : jobs) ASSERT_TRUE(WaitUntilDone(worker, *j, 10s));
  EXPECT_EQ(third->code, kConvOk);
}

// What a run allocates beyond its grant comes from the ceiling while it has room; past
// it the allocation fails and so does the conversion, and the memory goes back.
TEST(ConversionWorker, ARunBeyondItsGrantMeetsTheCeiling) {
  constexpr uint64_t kMB = 1 << 20;
  ConversionWorker worker(10s, 100 * kMB);
  struct Case {
    const char* name;
    uint32_t allocates_mb;
    int code;
    bool ceiling_reached;
  };
  const Case cases[] = {
      {"within the grant", 10, kConvOk, false},
      {"beyond the grant, within the ceiling", 60, kConvOk, false},
      {"beyond the ceiling", 120, kConvNoMemory, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = LargeJob(&Allocating, 40 * kMB, std::string(c.allocates_mb, 'x'));
    ASSERT_TRUE(worker.Submit(job));
    ASSERT_TRUE(WaitUntilDone(worker, *job, 10s));
    EXPECT_EQ(job->code, c.code);
    EXPECT_EQ(job->ceiling_reached, c.ceiling_reached);
    EXPECT_EQ(worker.memory().InUse(), 0u);
    EXPECT_LE(worker.memory().Peak(), worker.memory().Limit(100 * kMB));
  }
}

namespace {

// Headers read (plans made or tried) by the planners below.
std::atomic<int> g_header_reads{0};

// A job of `memory` bytes whose picture has `gsamples` x 2^30 samples, held until let go.
std::shared_ptr<ConversionJob> WorkJob(uint64_t memory, uint32_t gsamples, const std::string& input,
                                       const std::string& share) {
  auto job = LargeJob(&Held, memory, input, share);
  job->type = static_cast<int>(gsamples);
  job->planner = [](int type, const ByteBuffer&, uint64_t announced) {
    ++g_header_reads;
    ConversionJob::Plan p;
    p.room = 64;
    p.memory = p.least = announced;
    p.work = static_cast<uint64_t>(type) << 30;
    return p;
  };
  return job;
}

// A job whose header read takes `announced` bytes (counted as the proxy's allocator
// counts them, failing as it fails), then converts like Reverse.
std::shared_ptr<ConversionJob> HeavyHeaderJob(uint64_t announced, const std::string& input) {
  auto job = Job(&Reverse, input);
  job->announced_size = announced;
  job->planner = [](int, const ByteBuffer& in, uint64_t bytes) {
    ++g_header_reads;
    if (!ConversionMemory::OnAllocated(bytes)) throw std::bad_alloc();
    ConversionMemory::OnFreed(bytes);
    ConversionJob::Plan p;
    p.room = in.Size();
    p.memory = p.least = in.Size();
    return p;
  };
  return job;
}

}  // namespace

// A job that waited long goes before newer ones: while it waits for its memory, a
// large job that came after it waits too (though its own memory is free); small ones
// pass it while a large job holds its memory anyway, but once only small ones stand in
// its way no new one starts before it.
TEST(ConversionWorker, AnAgedJobGoesBeforeNewerOnes) {
  g_let_go = 0;
  constexpr uint64_t kMB = 1 << 20;
  ConversionWorker worker(10s, 100 * kMB, 100ms);  // large jobs: 68 MB together
  LetAllGo guard;
  auto holder = LargeJob(&Held, 34 * kMB, "a", "one.test");
  ASSERT_TRUE(worker.Submit(holder));
  ASSERT_TRUE(WaitFor([&] { return holder->phase.load() == ConversionJob::kRunning; }));
  auto aged = LargeJob(&Held, 40 * kMB, "c", "two.test");  // 74 MB with the holder's
  ASSERT_TRUE(worker.Submit(aged));
  std::this_thread::sleep_for(150ms);
  ASSERT_EQ(aged->phase.load(), ConversionJob::kQueued) << "its memory is not free";
  auto large = LargeJob(&Held, 34 * kMB, "d", "three.test");  // 68 MB: it would fit
  auto tiny = Job(&Reverse, "tiny");
  tiny->share = "four.test";
  auto small = LargeJob(&Held, 32 * kMB, "e", "five.test");
  for (auto& j : {large, tiny, small}) ASSERT_TRUE(worker.Submit(j));
  ASSERT_TRUE(WaitUntilDone(worker, *tiny, 10s)) << "a small job passes";
  EXPECT_EQ(tiny->code, kConvOk);
  EXPECT_TRUE(WaitFor([&] { return small->phase.load() == ConversionJob::kRunning; }))
      << "a small job passes while the holder keeps the aged one waiting anyway";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(large->phase.load(), ConversionJob::kQueued) << "it came after a job that waited long";
  // The holder ends: the aged job (72 MB with the small one's) still waits, now for the
  // small one only, and a new small job would keep it waiting longer.
  g_let_go = 1u << ('a' - 'a');
  ASSERT_TRUE(WaitUntilDone(worker, *holder, 10s));
  auto later = LargeJob(&Held, 20 * kMB, "f", "six.test");
  ASSERT_TRUE(worker.Submit(later));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(aged->phase.load(), ConversionJob::kQueued);
  EXPECT_EQ(later->phase.load(), ConversionJob::kQueued) << "it would take the aged job's memory";
  g_let_go |= 1u << ('e' - 'a');
  ASSERT_TRUE(WaitFor([&] { return aged->phase.load() != ConversionJob::kQueued; }));
  EXPECT_EQ(large->phase.load(), ConversionJob::kQueued) << "the aged job started first";
  g_let_go = ~0u;
  for (auto& j : {aged, large, small, later}) ASSERT_TRUE(WaitUntilDone(worker, *j, 10s));
  EXPECT_EQ(worker.memory().InUse(), 0u);
}

// A run that met the ceiling because others held memory runs again, with the memory it
// wanted, once that is free; one that wanted more than the ceiling allows fails (see
// ARunBeyondItsGrantMeetsTheCeiling).
TEST(ConversionWorker, ARunThatMetTheCeilingRunsAgainWhenItsMemoryIsFree) {
  g_let_go = 0;
  constexpr uint64_t kMB = 1 << 20;
  ConversionWorker worker(10s, 100 * kMB);  // large jobs: 68 MB together
  LetAllGo guard;
  auto holder = LargeJob(&Held, 34 * kMB, "a", "one.test");
  ASSERT_TRUE(worker.Submit(holder));
  ASSERT_TRUE(WaitFor([&] { return holder->phase.load() == ConversionJob::kRunning; }));
  // Planned at 33 MB, it allocates 50 MB: past the 34 MB the holder leaves it.
  g_allocating_runs = 0;
  auto misjudged = LargeJob(&Allocating, 33 * kMB, std::string(50, 'x'), "two.test");
  ASSERT_TRUE(worker.Submit(misjudged));
  // Queued again after its first run.
  ASSERT_TRUE(WaitFor([&] { return g_allocating_runs == 1 && worker.Queued() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(misjudged->Done()) << "it waits for the memory it wanted";
  EXPECT_EQ(worker.Queued(), 1);
  EXPECT_GT(misjudged->plan.memory, 34 * kMB);
  g_let_go = ~0u;
  ASSERT_TRUE(WaitUntilDone(worker, *misjudged, 10s));
  EXPECT_EQ(misjudged->code, kConvOk);
  EXPECT_EQ(misjudged->runs, 2);
  EXPECT_FALSE(misjudged->ceiling_reached);
  ASSERT_TRUE(WaitUntilDone(worker, *holder, 10s));
  EXPECT_EQ(worker.memory().InUse(), 0u);
}

// The queue is bounded by the work waiting in it: a job whose picture would bring the
// samples waiting past the bound is refused at once; smaller ones are still taken.
TEST(ConversionWorker, TheQueueIsBoundedByTheWorkWaiting) {
  static_assert(ConversionWorker::kMaxQueuedWork == uint64_t{4} << 30, "the cases assume 4 G samples");
  g_let_go = 0;
  ConversionWorker worker;
  LetAllGo guard;
  std::vector<std::shared_ptr<ConversionJob>> running;
  for (const char* input : {"a", "b"}) {
    running.push_back(WorkJob(40 << 20, 0, input, "one.test"));
    ASSERT_TRUE(worker.Submit(running.back()));
  }
  ASSERT_TRUE(WaitFor([&] {
    return running[0]->phase.load() == ConversionJob::kRunning && running[1]->phase.load() == ConversionJob::kRunning;
  }));
  struct Case {
    const char* name;
    uint32_t gsamples;
    bool refused;
  };
  const Case cases[] = {
      {"3 G samples: the first to wait", 3, false},
      {"2 G more: past the bound", 2, true},
      {"1 G more: up to the bound", 1, false},
  };
  std::vector<std::shared_ptr<ConversionJob>> taken;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = WorkJob(40 << 20, c.gsamples, "c", "one.test");
    const int reads = g_header_reads;
    ASSERT_TRUE(worker.Submit(job));
    // Its header read, it is queued with its plan or refused.
    const int queued = static_cast<int>(taken.size()) + 1;
    ASSERT_TRUE(WaitFor([&] { return g_header_reads > reads && (job->Done() || worker.Queued() == queued); }));
    EXPECT_EQ(job->Done(), c.refused);
    if (c.refused) {
      EXPECT_EQ(job->refusal, ConversionJob::kTooMuchQueued);
    } else {
      taken.push_back(job);
    }
  }
  g_let_go = ~0u;
  for (auto& j : taken) {
    ASSERT_TRUE(WaitUntilDone(worker, *j, 10s));
    EXPECT_EQ(j->code, kConvOk);
  }
}

// Reading a picture's header counts against the ceiling like the run: a read that finds
// no room waits for another job to end, or is refused when nothing else holds memory.
TEST(ConversionWorker, AHeaderReadIsCountedAndWaitsForMemory) {
  g_let_go = 0;
  constexpr uint64_t kMB = 1 << 20;
  ConversionWorker worker(10s, 100 * kMB);
  LetAllGo guard;
  auto beyond = HeavyHeaderJob(500 * kMB, "beyond");
  ASSERT_TRUE(worker.Submit(beyond));
  ASSERT_TRUE(WaitUntilDone(worker, *beyond, 10s));
  EXPECT_EQ(beyond->refusal, ConversionJob::kBeyondCeiling) << "no memory to read its header, ever";
  auto holder = LargeJob(&Held, 60 * kMB, "a", "one.test");
  ASSERT_TRUE(worker.Submit(holder));
  ASSERT_TRUE(WaitFor([&] { return holder->phase.load() == ConversionJob::kRunning; }));
  g_header_reads = 0;
  auto waits = HeavyHeaderJob(50 * kMB, "waits");
  ASSERT_TRUE(worker.Submit(waits));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(waits->Done());
  EXPECT_EQ(g_header_reads, 1) << "tried once, then waits for another job to end";
  g_let_go = ~0u;
  ASSERT_TRUE(WaitUntilDone(worker, *waits, 10s));
  EXPECT_EQ(waits->code, kConvOk);
  EXPECT_EQ(std::string(waits->output.WritePtr(), waits->produced), "stiaw");
  EXPECT_GE(worker.memory().Peak(), 60 * kMB);
  EXPECT_EQ(worker.memory().InUse(), 0u);
}
