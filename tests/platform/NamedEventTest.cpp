/*
 * Checks NamedEvent: creating and opening by name, the existed() flag, manual and automatic reset,
 * Pulse, WaitAny, unnamed events, and how names map to files. A plain name maps to the per-user
 * runtime folder and a "Global\" name to the machine-wide one, each with its own file mode.
 * Cross-process cases rerun this test binary through Spawn, and the IsChild branch plays the
 * child's role. An event lives as long as some process or thread holds a handle to it, even after
 * a killed holder leaves its file behind. Most tests run inside a kvtest::KvRootScope.
 */
#include "platform/NamedEvent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/NamedMutex.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

using std::chrono::milliseconds;
using Mode = NamedEvent::ResetMode;

// Upper bound for waits that are expected to succeed, so a broken test fails instead of hanging.
constexpr milliseconds kEventLong{10000};

// Reads the KVTEST_ROLE value that Spawn passes to the child, or returns an empty string when it
// is unset. The pulse test passes the event's name through it.
std::string EventRole() {
  const char* r = std::getenv("KVTEST_ROLE");
  return r ? r : "";
}

// Reruns this binary limited to the current test, with KVTEST_ROLE set to `role`. Returns the
// child's pid for WaitChild.
int Spawn(const std::string& role) { return kvtest::SpawnSelf(kvtest::CurrentTestFilter(), {{"KVTEST_ROLE", role}}); }

// A failure to create is reported with the name and the error message through EXPECT_TRUE.
NamedEvent MustCreate(std::string_view name, Mode mode, bool set) {
  auto e = NamedEvent::Create(name, mode, set);
  EXPECT_TRUE(e.ok()) << name << ": " << e.error().message();
  return std::move(e).value();
}

// True once the thread sleeps in a wait of the kernel (so a pulse finds it waiting).
bool BlockedInKernelWait(pid_t tid) {
  // On Linux this per-thread file starts with the number of the system call the thread is blocked
  // in, or the word "running" when it is on a processor.
  const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  if (!std::ifstream(file).is_open()) {
    // No syscall view in this kernel: give the thread time to get there.
    std::this_thread::sleep_for(milliseconds(200));
    return true;
  }
  return kvtest::WaitUntil(
      [&] {
        std::ifstream in(file);
        // A non-numeric first field leaves nr outside the accepted numbers, so the check keeps
        // polling until kEventLong runs out.
        long nr = -1;
        in >> nr;  // "running" while on a processor
        // poll, ppoll (change notices), nanosleep, clock_nanosleep (without them), futex
        return nr == 7 || nr == 271 || nr == 35 || nr == 230 || nr == 202;
      },
      kEventLong);
}

// Threads waiting on their own handle of one event; counts who was released.
class Waiters {
 public:
  // Starts `count` threads, each waiting on its own handle opened by name. Each thread must record
  // its tid before the next one starts. The constructor returns only once every thread is blocked
  // in the kernel, so a Set or Pulse issued afterwards finds them all waiting. With a count of 0
  // no thread is started.
  Waiters(std::string name, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, name] {
        auto e = NamedEvent::Open(name);
        ASSERT_TRUE(e.ok());
        tids_.push_back(::gettid());
        ready_.fetch_add(1);
        // Only a kSignaled wait is counted. A waiter that times out after kEventLong is left out
        // of released().
        if (e->Wait(kEventLong) == ObjectWaitResult::kSignaled) released_.fetch_add(1);
      });
      // One at a time, so that tids_ needs no lock.
      EXPECT_TRUE(kvtest::WaitUntil([&] { return ready_.load() == i + 1; }, kEventLong));
    }
    for (pid_t tid : tids_) EXPECT_TRUE(BlockedInKernelWait(tid));
  }
  // Joining here keeps the threads from outliving the vectors and counters they write to.
  ~Waiters() { Join(); }
  void Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int released() const { return released_.load(); }

 private:
  std::vector<std::thread> threads_;
  std::vector<pid_t> tids_;
  // Incremented only after the tid is pushed, so once ready_ reaches i + 1 the constructor can
  // read tids_ without a lock.
  std::atomic<int> ready_{0};
  std::atomic<int> released_{0};
};

TEST(NamedEvent, CreateOpenAndExistence) {
  kvtest::KvRootScope root;
  EXPECT_EQ(NamedEvent::Open("KelvarionExit").error(), std::errc::no_such_file_or_directory);
  {
    auto a = MustCreate("KelvarionExit", Mode::kManual, false);
    EXPECT_FALSE(a.existed());
    // Creating an existing name returns a handle to that event. existed() is true, and the new
    // mode and initial state are ignored.
    auto b = NamedEvent::Create("KelvarionExit", Mode::kAutomatic, true);
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(b->existed());
    // The existing event keeps its mode and state.
    EXPECT_EQ(b->Wait(milliseconds(0)), ObjectWaitResult::kTimedOut);
    // Set, Reset and Pulse return an error code, so ASSERT_FALSE means the call succeeded.
    ASSERT_FALSE(a.Set());
    EXPECT_EQ(b->Wait(milliseconds(0)), ObjectWaitResult::kSignaled);
    EXPECT_EQ(b->Wait(milliseconds(0)), ObjectWaitResult::kSignaled);  // manual: stays set
    auto c = NamedEvent::Open("KelvarionExit");
    ASSERT_TRUE(c.ok());
    // Reset through a third handle clears the event for every handle, so the wait on `a` times
    // out.
    ASSERT_FALSE(c->Reset());
    EXPECT_EQ(a.Wait(milliseconds(20)), ObjectWaitResult::kTimedOut);
    // Events and mutexes share one namespace.
    EXPECT_EQ(NamedMutex::Open("KelvarionExit").error(), std::errc::invalid_argument);
    EXPECT_EQ(NamedMutex::Create("KelvarionExit", false).error(), std::errc::invalid_argument);
  }
  // The last handle took the name with it.
  EXPECT_EQ(NamedEvent::Open("KelvarionExit").error(), std::errc::no_such_file_or_directory);
  // Once no handle remains, no file is left in the per-user runtime folder.
  EXPECT_TRUE(std::filesystem::is_empty(RuntimeFolder(false)));
}

TEST(NamedEvent, NamesAndPlaces) {
  kvtest::KvRootScope root;
  struct Case {
    const char* label;
    std::string name;
    std::errc error;  // std::errc() for success
  };
  // A name of exactly kMaxObjectNameBytes is accepted, and one byte more fails with
  // filename_too_long. Slashes, dots and non-ASCII bytes are taken as ordinary name characters. A
  // NUL inside a name, or a "Global\" prefix with nothing after it, fails with invalid_argument.
  const Case cases[] = {
      {"plain", "Kv6199", std::errc()},
      {"with user name", "KvUiNotificationEventjohn doe 4242", std::errc()},
      {"slashes", "a/b\\..\\c", std::errc()},
      {"non-ASCII", "\xc3\xa9v\xc3\xa9nement", std::errc()},
      {"longest", std::string(kMaxObjectNameBytes, 'x'), std::errc()},
      {"long with hash", std::string(200, '%') + "tail", std::errc()},
      {"too long", std::string(kMaxObjectNameBytes + 1, 'x'), std::errc::filename_too_long},
      {"NUL inside", std::string("a\0b", 3), std::errc::invalid_argument},
      {"bare Global prefix", "Global\\", std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto e = NamedEvent::Create(c.name, Mode::kManual, true);
    if (c.error != std::errc()) {
      EXPECT_EQ(e.error(), c.error);
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.error().message();
    auto o = NamedEvent::Open(c.name);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->Wait(milliseconds(0)), ObjectWaitResult::kSignaled);
  }
  // Names are case-sensitive.
  auto lower = MustCreate("case", Mode::kManual, false);
  // "CASE" is a new event beside "case", so existed() is false.
  auto upper = MustCreate("CASE", Mode::kManual, false);
  EXPECT_FALSE(upper.existed());
  // Open rejects the empty name, although Create accepts it for an unnamed event.
  EXPECT_EQ(NamedEvent::Open("").error(), std::errc::invalid_argument);
}

TEST(NamedEvent, GlobalNamesAreMachineWidePlainNamesPrivate) {
  kvtest::KvRootScope root;
  auto global = MustCreate("Global\\KelvarionXpStop", Mode::kManual, false);
  auto everyone = NamedEvent::Create("Global\\KelvarionParametersChanged", Mode::kManual, true,
                                     ObjectAccess::kEveryone);
  ASSERT_TRUE(everyone.ok());
  auto plain_everyone = NamedEvent::Create("PlainForAll", Mode::kManual, false, ObjectAccess::kEveryone);
  ASSERT_TRUE(plain_everyone.ok());
  // Never writable by others: the folder's group at most, and only when asked for;
  // root's objects are root's alone, whatever was asked for.
  const mode_t for_everyone = ::geteuid() == 0 ? 0600 : 0660;
  struct Case {
    bool machine;
    const char* bare;
    mode_t mode;
  } cases[] = {{true, "KelvarionXpStop", 0600}, {true, "KelvarionParametersChanged", for_everyone},
               {false, "PlainForAll", 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bare);
    struct stat st {};
    // The file is named from the bare name without its "Global\" prefix. The prefix only selects
    // the machine-wide folder.
    ASSERT_EQ(::stat((RuntimeFolder(c.machine) / NamedObjectFile::FileNameFor(c.bare)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }
  auto opened = NamedEvent::Open("Global\\KelvarionParametersChanged");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->Wait(milliseconds(0)), ObjectWaitResult::kSignaled);
  // A plain name lives only in the per-user folder, a "Global\" name only in the machine-wide one.
  EXPECT_EQ(NamedEvent::Open("KelvarionXpStop").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(NamedEvent::Open("Global\\PlainForAll").error(), std::errc::no_such_file_or_directory);
  // The same bare name without the prefix makes a separate per-user event that did not exist yet,
  // even though the machine-wide one is set.
  auto separate = NamedEvent::Create("KelvarionParametersChanged", Mode::kManual, false);
  ASSERT_TRUE(separate.ok());
  EXPECT_FALSE(separate->existed());
}

TEST(NamedEvent, SetInChildWakesWaitInParent) {
  if (kvtest::IsChild()) {
    auto e = NamedEvent::Open("KelvarionParametersChanged");
    ASSERT_TRUE(e.ok());
    // Open reports existed() as true, since it only ever attaches to an existing event.
    EXPECT_TRUE(e->existed());
    ASSERT_FALSE(e->Set());
    return;
  }
  kvtest::KvRootScope root;
  auto e = MustCreate("KelvarionParametersChanged", Mode::kManual, false);
  int pid = Spawn("setter");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(e.Wait(kEventLong), ObjectWaitResult::kSignaled);
  EXPECT_EQ(kvtest::WaitChild(pid, kEventLong), 0);
}

// Two waiters are blocked on an automatic event, and the child sets it once, so exactly one waiter
// is released. The 100 ms pause shows that no second release follows. The parent's Set then
// releases the other waiter, and each release takes the signal, so the event ends reset.
TEST(NamedEvent, AutomaticResetReleasesOneWaiterPerSet) {
  if (kvtest::IsChild()) {
    auto e = NamedEvent::Open("auto");
    ASSERT_TRUE(e.ok());
    ASSERT_FALSE(e->Set());
    return;
  }
  kvtest::KvRootScope root;
  auto e = MustCreate("auto", Mode::kAutomatic, false);
  Waiters waiters("auto", 2);
  ASSERT_EQ(kvtest::WaitChild(Spawn("setter"), kEventLong), 0);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return waiters.released() == 1; }, kEventLong));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(waiters.released(), 1);
  ASSERT_FALSE(e.Set());
  waiters.Join();
  EXPECT_EQ(waiters.released(), 2);
  EXPECT_EQ(e.Wait(milliseconds(0)), ObjectWaitResult::kTimedOut);  // taken by the release
}

// The case name is both the event's name and the child's role, so the child pulses the event the
// waiters hold. A manual event releases every current waiter and an automatic one releases one
// waiter. With no waiters, the pulse releases nobody.
TEST(NamedEvent, PulseReleasesOnlyCurrentWaiters) {
  if (kvtest::IsChild()) {
    auto e = NamedEvent::Open(EventRole());
    ASSERT_TRUE(e.ok());
    ASSERT_FALSE(e->Pulse());
    return;
  }
  kvtest::KvRootScope root;
  struct Case {
    const char* name;
    Mode mode;
    int waiters;
    int released;
  };
  const Case cases[] = {
      {"manual", Mode::kManual, 2, 2},
      {"automatic", Mode::kAutomatic, 2, 1},
      {"nobody", Mode::kManual, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = MustCreate(c.name, c.mode, false);
    Waiters waiters(c.name, c.waiters);
    ASSERT_EQ(kvtest::WaitChild(Spawn(c.name), kEventLong), 0);
    EXPECT_TRUE(kvtest::WaitUntil([&] { return waiters.released() == c.released; }, kEventLong));
    // The pulse left the event reset.
    EXPECT_EQ(e.Wait(milliseconds(0)), ObjectWaitResult::kTimedOut);
    // Releases the waiters the pulse left. In automatic mode each Set releases one of them.
    for (int i = c.released; i < c.waiters; ++i) ASSERT_FALSE(e.Set());
    waiters.Join();
    EXPECT_EQ(waiters.released(), c.waiters);
  }
}

// The child creates the event and tells the parent through a second one, then waits to be killed.
void CreatorChild() {
  auto e = NamedEvent::Create("KelvarionHandsOff", Mode::kManual, true);
  ASSERT_TRUE(e.ok());
  auto ready = NamedEvent::Open("ready");
  ASSERT_TRUE(ready.ok());
  ASSERT_FALSE(ready->Set());
  auto never = MustCreate("never", Mode::kManual, false);
  never.Wait(milliseconds(30000));
}

// The parent's "ready" handle closes with the block before the kill, so the child is the event's
// only holder. WaitChild reports 128 + SIGKILL for the killed child.
TEST(NamedEvent, KilledSoleHolderLeavesNoName) {
  if (kvtest::IsChild()) return CreatorChild();
  kvtest::KvRootScope root;
  int pid;
  {
    auto ready = MustCreate("ready", Mode::kManual, false);
    pid = Spawn("creator");
    ASSERT_EQ(ready.Wait(kEventLong), ObjectWaitResult::kSignaled);
  }
  ::kill(pid, SIGKILL);
  EXPECT_EQ(kvtest::WaitChild(pid, kEventLong), 128 + SIGKILL);
  // The file is still there, but nobody holds it.
  EXPECT_EQ(NamedEvent::Open("KelvarionHandsOff").error(), std::errc::no_such_file_or_directory);
  // The fresh event starts reset with existed() false, not in the child's set state.
  auto fresh = MustCreate("KelvarionHandsOff", Mode::kManual, false);
  EXPECT_FALSE(fresh.existed());
  EXPECT_EQ(fresh.Wait(milliseconds(0)), ObjectWaitResult::kTimedOut);
}

// The parent holds its own handle before the kill, so the event survives the child and keeps its
// set state.
TEST(NamedEvent, EventOutlivesKilledCreator) {
  if (kvtest::IsChild()) return CreatorChild();
  kvtest::KvRootScope root;
  auto ready = MustCreate("ready", Mode::kManual, false);
  int pid = Spawn("creator");
  ASSERT_EQ(ready.Wait(kEventLong), ObjectWaitResult::kSignaled);
  auto held = NamedEvent::Open("KelvarionHandsOff");
  ASSERT_TRUE(held.ok());
  ::kill(pid, SIGKILL);
  EXPECT_EQ(kvtest::WaitChild(pid, kEventLong), 128 + SIGKILL);
  auto again = NamedEvent::Open("KelvarionHandsOff");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Wait(milliseconds(0)), ObjectWaitResult::kSignaled);
}

TEST(NamedEvent, WaitAnyReportsTheEventThatWasSet) {
  if (kvtest::IsChild()) {
    auto e = NamedEvent::Open("Global\\KelvarionXpStop");
    ASSERT_TRUE(e.ok());
    ASSERT_FALSE(e->Set());
    return;
  }
  kvtest::KvRootScope root;
  auto app = MustCreate("KelvarionUi_1234567890", Mode::kManual, false);
  auto own = MustCreate("Global\\KvUiNotificationEventuser1", Mode::kManual, false);
  auto stop = MustCreate("Global\\KelvarionXpStop", Mode::kAutomatic, false);
  // The index WaitAny returns is a position in this array. The array mixes per-user and
  // machine-wide events.
  NamedEvent* all[] = {&app, &own, &stop};
  auto r = NamedEvent::WaitAny(all, milliseconds(10));
  EXPECT_EQ(r.result, ObjectWaitResult::kTimedOut);
  int pid = Spawn("stopper");
  r = NamedEvent::WaitAny(all, kEventLong);
  EXPECT_EQ(r.result, ObjectWaitResult::kSignaled);
  EXPECT_EQ(r.index, 2u);
  EXPECT_EQ(kvtest::WaitChild(pid, kEventLong), 0);
  // WaitAny took the signal of the automatic event, as a single Wait would.
  EXPECT_EQ(stop.Wait(milliseconds(0)), ObjectWaitResult::kTimedOut);  // automatic: taken
  // The lowest set event wins.
  ASSERT_FALSE(own.Set());
  ASSERT_FALSE(app.Set());
  r = NamedEvent::WaitAny(all, milliseconds(0));
  EXPECT_EQ(r.index, 0u);
  // An empty list cannot be waited on, so WaitAny reports kFailed instead of timing out.
  EXPECT_EQ(NamedEvent::WaitAny({}, milliseconds(0)).result, ObjectWaitResult::kFailed);
}

TEST(NamedEvent, UnnamedEventBetweenThreads) {
  // An empty name makes an unnamed event that is shared only through this handle.
  auto e = MustCreate("", Mode::kAutomatic, false);
  int value = 0;
  std::thread t([&] {
    value = 42;
    ASSERT_FALSE(e.Set());
  });
  EXPECT_EQ(e.Wait(kEventLong), ObjectWaitResult::kSignaled);
  // The thread's write before Set is visible once Wait returns kSignaled.
  EXPECT_EQ(value, 42);
  t.join();
  NamedEvent moved = std::move(e);
  // A moved-from handle holds no event, so its Wait fails.
  EXPECT_EQ(e.Wait(milliseconds(0)), ObjectWaitResult::kFailed);  // NOLINT(bugprone-use-after-move)
  // The moved-to handle keeps the event, already reset because the automatic wait took the signal.
  EXPECT_EQ(moved.Wait(milliseconds(0)), ObjectWaitResult::kTimedOut);
}

// Handles come and go from many threads; whoever holds one keeps the one object alive,
// so every handle opened meanwhile sees what the holder did to it.
TEST(NamedEvent, ConcurrentCreateAndCloseKeepOneObject) {
  kvtest::KvRootScope root;
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto h = NamedEvent::Create("race", Mode::kManual, false);
        // Set is tried only if Create succeeded, and Open only if Set succeeded. Otherwise `o`
        // carries the create error, so the message names the step that failed.
        auto o = h.ok() && !h->Set() ? NamedEvent::Open("race") : Result<NamedEvent>(h.error());
        // Every handle opened while some thread still holds the event must see the Set just made.
        // A fresh object in its place would show up here as unsignaled.
        if (!o.ok() || o->Wait(milliseconds(0)) != ObjectWaitResult::kSignaled) {
          // fetch_add returns the previous count, so only the first mismatch is reported in
          // detail.
          if (mismatches.fetch_add(1) == 0) ADD_FAILURE() << o.error().message();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // After every thread has closed its handles the name is gone.
  EXPECT_EQ(NamedEvent::Open("race").error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace kv
