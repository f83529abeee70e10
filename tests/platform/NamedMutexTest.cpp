#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/NamedEvent.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

using std::chrono::milliseconds;
using Mode = NamedEvent::ResetMode;

constexpr milliseconds kMutexLong{10000};
constexpr const char* kSaving = "KvUI_SavingParentalControlSettings";

int Spawn() { return kvtest::SpawnSelf(kvtest::CurrentTestFilter()); }

NamedEvent MustEvent(std::string_view name, bool open_only = false) {
  auto e = open_only ? NamedEvent::Open(name) : NamedEvent::Create(name, Mode::kManual, false);
  EXPECT_TRUE(e.ok()) << name << ": " << e.error().message();
  return std::move(e).value();
}

TEST(NamedMutex, OwnershipIsPerThreadAndCounted) {
  kvtest::KvRootScope root;
  EXPECT_EQ(NamedMutex::Open(kSaving).error(), std::errc::no_such_file_or_directory);
  auto m = NamedMutex::Create(kSaving, true);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->existed());
  auto other = NamedMutex::Create(kSaving, true);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->existed());
  // The owner may take it again; each take needs its own release.
  EXPECT_EQ(m->Wait(milliseconds(0)), ObjectWaitResult::kSignaled);
  std::thread([&] {
    EXPECT_EQ(other->Wait(milliseconds(1)), ObjectWaitResult::kTimedOut);
    EXPECT_EQ(other->Release(), std::errc::operation_not_permitted);
  }).join();
  ASSERT_FALSE(m->Release());
  std::thread([&] { EXPECT_EQ(other->Wait(milliseconds(0)), ObjectWaitResult::kTimedOut); }).join();
  ASSERT_FALSE(m->Release());
  EXPECT_EQ(m->Release(), std::errc::operation_not_permitted);
  std::thread([&] {
    EXPECT_EQ(other->Wait(milliseconds(0)), ObjectWaitResult::kSignaled);
    EXPECT_FALSE(other->Release());
  }).join();
  EXPECT_EQ(NamedEvent::Open(kSaving).error(), std::errc::invalid_argument);
}

// The parental-control reader: open only, wait at most 1 ms while the writer saves.
TEST(NamedMutex, ReaderInOtherProcessWaitsForRelease) {
  if (kvtest::IsChild()) {
    auto m = NamedMutex::Open(kSaving);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->Wait(milliseconds(1)), ObjectWaitResult::kTimedOut);
    auto checked = MustEvent("checked", true);
    ASSERT_FALSE(checked.Set());
    EXPECT_EQ(m->Wait(kMutexLong), ObjectWaitResult::kSignaled);
    EXPECT_FALSE(m->Release());
    return;
  }
  kvtest::KvRootScope root;
  auto m = NamedMutex::Create(kSaving, true);
  ASSERT_TRUE(m.ok());
  auto checked = MustEvent("checked");
  int pid = Spawn();
  ASSERT_EQ(checked.Wait(kMutexLong), ObjectWaitResult::kSignaled);
  ASSERT_FALSE(m->Release());
  EXPECT_EQ(kvtest::WaitChild(pid, kMutexLong), 0);
  EXPECT_EQ(m->Wait(milliseconds(0)), ObjectWaitResult::kSignaled);
  ASSERT_FALSE(m->Release());
}

// The child takes the mutex, says so, and waits to be killed.
TEST(NamedMutex, KilledHolderAbandonsIt) {
  if (kvtest::IsChild()) {
    auto m = NamedMutex::Open("Global\\KvUpgradeMutex");
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m->Wait(kMutexLong), ObjectWaitResult::kSignaled);
    auto held = MustEvent("held", true);
    ASSERT_FALSE(held.Set());
    auto never = MustEvent("never");
    never.Wait(milliseconds(30000));
    return;
  }
  kvtest::KvRootScope root;
  auto m = NamedMutex::Create("Global\\KvUpgradeMutex", false, ObjectAccess::kEveryone);
  ASSERT_TRUE(m.ok());
  auto held = MustEvent("held");
  int pid = Spawn();
  ASSERT_EQ(held.Wait(kMutexLong), ObjectWaitResult::kSignaled);
  EXPECT_EQ(m->Wait(milliseconds(0)), ObjectWaitResult::kTimedOut);
  ::kill(pid, SIGKILL);
  EXPECT_EQ(m->Wait(kMutexLong), ObjectWaitResult::kAbandoned);
  EXPECT_EQ(kvtest::WaitChild(pid, kMutexLong), 128 + SIGKILL);
  ASSERT_FALSE(m->Release());
  // Abandonment is told once; the mutex works normally afterwards.
  EXPECT_EQ(m->Wait(milliseconds(0)), ObjectWaitResult::kSignaled);
  ASSERT_FALSE(m->Release());
}

TEST(NamedMutex, EndedThreadAbandonsIt) {
  kvtest::KvRootScope root;
  auto m = NamedMutex::Create("KvUiNotificationMutex", false);
  ASSERT_TRUE(m.ok());
  std::thread([&] {
    auto mine = NamedMutex::Open("KvUiNotificationMutex");
    ASSERT_TRUE(mine.ok());
    EXPECT_EQ(mine->Wait(milliseconds(0)), ObjectWaitResult::kSignaled);
  }).join();
  EXPECT_EQ(m->Wait(kMutexLong), ObjectWaitResult::kAbandoned);
  ASSERT_FALSE(m->Release());
}

// A liveness mutex: created owned by its process for the process's life. When the
// process is killed the name is gone, and a new create gets a free mutex.
TEST(NamedMutex, KilledSoleHolderLeavesNoName) {
  if (kvtest::IsChild()) {
    auto m = NamedMutex::Create("Global\\KvUiNotificationMutexuser1", true, ObjectAccess::kEveryone);
    ASSERT_TRUE(m.ok());
    auto held = MustEvent("held", true);
    ASSERT_FALSE(held.Set());
    auto never = MustEvent("never");
    never.Wait(milliseconds(30000));
    return;
  }
  kvtest::KvRootScope root;
  int pid;
  {
    auto held = MustEvent("held");
    pid = Spawn();
    ASSERT_EQ(held.Wait(kMutexLong), ObjectWaitResult::kSignaled);
    auto alive = NamedMutex::Open("Global\\KvUiNotificationMutexuser1");
    ASSERT_TRUE(alive.ok());
    EXPECT_EQ(alive->Wait(milliseconds(0)), ObjectWaitResult::kTimedOut);
  }
  ::kill(pid, SIGKILL);
  EXPECT_EQ(kvtest::WaitChild(pid, kMutexLong), 128 + SIGKILL);
  EXPECT_EQ(NamedMutex::Open("Global\\KvUiNotificationMutexuser1").error(), std::errc::no_such_file_or_directory);
  auto fresh = NamedMutex::Create("Global\\KvUiNotificationMutexuser1", false, ObjectAccess::kEveryone);
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(fresh->existed());
  EXPECT_EQ(fresh->Wait(milliseconds(0)), ObjectWaitResult::kSignaled);
  ASSERT_FALSE(fresh->Release());
}

TEST(NamedMutex, ClosingOwnedHandleKeepsItUsable) {
  kvtest::KvRootScope root;
  auto keep = NamedMutex::Create("kept", false);
  ASSERT_TRUE(keep.ok());
  {
    auto owned = NamedMutex::Open("kept");
    ASSERT_TRUE(owned.ok());
    ASSERT_EQ(owned->Wait(milliseconds(0)), ObjectWaitResult::kSignaled);
  }
  // Still owned by this thread; other threads wait.
  std::thread([&] { EXPECT_EQ(keep->Wait(milliseconds(0)), ObjectWaitResult::kTimedOut); }).join();
  EXPECT_EQ(keep->Wait(milliseconds(0)), ObjectWaitResult::kSignaled);
  ASSERT_FALSE(keep->Release());
  ASSERT_FALSE(keep->Release());
  std::thread([&] {
    EXPECT_EQ(keep->Wait(milliseconds(0)), ObjectWaitResult::kSignaled);
    EXPECT_FALSE(keep->Release());
  }).join();
}

// A handle whose file went (as its last other holder removes it) while the name got a
// new object: its wait takes the object that the name leads to, not the lock of the
// removed file that keeps nobody out.
TEST(NamedMutex, WaitTakesTheObjectThatTheNameLeadsTo) {
  kvtest::KvRootScope root;
  constexpr const char* kName = "Global\\KvWinsockCatalog";
  auto stale = NamedMutex::Create(kName, false);
  ASSERT_TRUE(stale.ok());
  const auto file = RuntimeFolder(true) / NamedObjectFile::FileNameFor("KvWinsockCatalog");
  ASSERT_EQ(::unlink(file.c_str()), 0);
  auto current = NamedMutex::Create(kName, false);
  ASSERT_TRUE(current.ok());
  EXPECT_FALSE(current->existed());
  std::atomic<bool> taken{false}, release{false};
  std::thread owner([&] {
    ASSERT_EQ(current->Wait(milliseconds(0)), ObjectWaitResult::kSignaled);
    taken = true;
    while (!release) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_FALSE(current->Release());
  });
  while (!taken) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(stale->Wait(milliseconds(0)), ObjectWaitResult::kTimedOut);
  release = true;
  EXPECT_EQ(stale->Wait(kMutexLong), ObjectWaitResult::kSignaled);
  owner.join();
  EXPECT_FALSE(stale->Release());
  // The object that the name leads to was the one taken.
  std::thread([&] { EXPECT_EQ(current->Wait(milliseconds(0)), ObjectWaitResult::kSignaled); }).join();

  // A wait that only tries takes the object that it makes anew when the name leads nowhere.
  auto alone = NamedMutex::Create("KvAlone", false);
  ASSERT_TRUE(alone.ok());
  const auto alone_file = RuntimeFolder(false) / NamedObjectFile::FileNameFor("KvAlone");
  ASSERT_EQ(::unlink(alone_file.c_str()), 0);
  EXPECT_EQ(alone->Wait(milliseconds(0)), ObjectWaitResult::kSignaled);
  EXPECT_EQ(::access(alone_file.c_str(), F_OK), 0);
  std::thread([] {
    auto other = NamedMutex::Open("KvAlone");
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->Wait(milliseconds(0)), ObjectWaitResult::kTimedOut);
  }).join();
  EXPECT_FALSE(alone->Release());
}

// Writers in three processes, as the catalog's writers take its change lock: each turn
// opens the mutex, takes it, and closes it after the release, so that its file keeps
// being removed by its last holder and made anew by the next opener. Inside, a file made
// with O_EXCL finds any second holder. Busy threads of the parent preempt the writers
// between the steps of opening, taking and closing.
TEST(NamedMutex, HoldersInProcessesNeverOverlap) {
  constexpr const char* kName = "Global\\KvWinsockCatalog";
  constexpr int kTurns = 300;
  if (kvtest::IsChild()) {
    const std::string inside = std::string(std::getenv("KV_ROOT")) + "/inside";
    int overlaps = 0;
    for (int i = 0; i < kTurns; ++i) {
      auto m = NamedMutex::Create(kName, false);
      ASSERT_TRUE(m.ok()) << m.error().message();
      ASSERT_EQ(m->Wait(kMutexLong), ObjectWaitResult::kSignaled);
      int fd = ::open(inside.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) {
        ++overlaps;
      } else {
        std::this_thread::yield();
        ::close(fd);
        ::unlink(inside.c_str());
      }
      ASSERT_FALSE(m->Release());
    }
    EXPECT_EQ(overlaps, 0) << "turns that found another holder inside";
    return;
  }
  kvtest::KvRootScope root;
  std::atomic<bool> done{false};
  std::vector<std::thread> load;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    load.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
      }
    });
  }
  std::vector<int> pids;
  for (int i = 0; i < 3; ++i) pids.push_back(Spawn());
  for (int pid : pids) EXPECT_EQ(kvtest::WaitChild(pid, std::chrono::seconds(120)), 0);
  done = true;
  for (auto& t : load) t.join();
}

}  // namespace
}  // namespace kv
