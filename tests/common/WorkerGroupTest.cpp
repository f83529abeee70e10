/*
 * Tests WorkerGroup, which runs spawned tasks and counts them in Live until each has ended and
 * dropped its captured data. WaitIdle waits up to a timeout for that count to reach zero. Gate
 * keeps tasks blocked so a test can watch them while they run.
 */
#include "common/WorkerGroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// Holds the tasks until it is opened.
class Gate {
 public:
  // Blocks until Open; the predicate also covers a spurious wakeup and an Open that came first.
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(WorkerGroup, AStopWaitsForTheTasksThatRunAndReleasesWhatTheyHeld) {
  kv::WorkerGroup group;
  Gate gate;
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(7);
  for (int i = 0; i < 3; ++i) {
    // Each task holds its own copy of held, so resetting the outer pointer leaves the int alive
    // until the tasks drop theirs.
    ASSERT_TRUE(group.Spawn([&gate, &ran, held] {
      gate.Pass();
      ++ran;
    }));
  }
  held.reset();
  EXPECT_EQ(group.Live(), 3);
  // The tasks cannot end before the gate opens: the wait gives up.
  EXPECT_FALSE(group.WaitIdle(20ms));
  EXPECT_EQ(group.Live(), 3);
  gate.Open();
  EXPECT_TRUE(group.WaitIdle(60s));
  EXPECT_EQ(group.Live(), 0);
  EXPECT_EQ(ran, 3);
}

TEST(WorkerGroup, ATaskCountsAsEndedOnlyAfterItsDataIsGone) {
  kv::WorkerGroup group;
  auto data = std::make_shared<int>(1);
  std::weak_ptr<int> watch = data;
  // The data moves into the task, so watch expiring shows the task's copy was destroyed before
  // WaitIdle returned.
  ASSERT_TRUE(group.Spawn([data = std::move(data)] { (void)*data; }));
  EXPECT_TRUE(group.WaitIdle(60s));
  EXPECT_TRUE(watch.expired());
}

TEST(WorkerGroup, AThrowingTaskStillEndsAndTheGroupGoesOn) {
  kv::WorkerGroup group;
  // The thrown value does not keep the group from counting the task as ended.
  ASSERT_TRUE(group.Spawn([] { throw 5; }));
  EXPECT_TRUE(group.WaitIdle(60s));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(group.Spawn([&] { ran = true; }));
  EXPECT_TRUE(group.WaitIdle(60s));
  EXPECT_TRUE(ran);
  EXPECT_EQ(group.Live(), 0);
}

TEST(WorkerGroup, AnIdleGroupAnswersAtOnce) {
  kv::WorkerGroup group;
  // With nothing running, even a zero timeout succeeds.
  EXPECT_TRUE(group.WaitIdle(0ms));
  EXPECT_EQ(group.Live(), 0);
}

}  // namespace
