// The idle proxy's wake-up sources: a set control event, a write to the registry
// store, and nothing else, make their descriptors readable.
#include "Manager/WakeSources.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/NamedEvent.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

// Whether one of the sources' descriptors becomes readable within the time.
bool Readable(const WakeSources& w, std::chrono::milliseconds within) {
  std::vector<kv::net::PollEntry> entries;
  w.AddWaits(entries);
  std::vector<pollfd> fds;
  for (const auto& e : entries) fds.push_back({e.socket, POLLIN, 0});
  return ::poll(fds.data(), fds.size(), static_cast<int>(within.count())) > 0;
}

kv::NamedEvent MakeEvent(const char* name) {
  auto e = kv::NamedEvent::Create(name, kv::NamedEvent::ResetMode::kManual, false);
  EXPECT_TRUE(e.ok());
  return std::move(*e);
}

}  // namespace

TEST(WakeSources, ASetEventWakesOnceUntilRearmed) {
  kvtest::KvRootScope root;
  kv::NamedEvent exit = MakeEvent("WakeTestExit"), changed = MakeEvent("WakeTestChanged");
  const std::filesystem::path store = root.path() / "store.db";
  WakeSources w({&exit, &changed}, {store});
  ASSERT_TRUE(w.watches_events());
  ASSERT_TRUE(w.watches_store());
  (void)w.StoreChanged();
  (void)w.NetworkChanged();
  EXPECT_FALSE(Readable(w, 300ms));
  (void)w.EventsMayBeSet();  // the watcher's own start
  EXPECT_FALSE(w.EventsMayBeSet()) << "nothing set: a pass need not read the events";

  // Another thread sets an event: the next look sees it at once, the sleep ends;
  // handled and rearmed, it stays quiet.
  std::thread setter([&] { (void)changed.Set(); });
  setter.join();
  EXPECT_TRUE(w.EventsMayBeSet()) << "a setting finished before the look";
  EXPECT_TRUE(Readable(w, 10s));
  (void)changed.Reset();
  w.Rearm();
  EXPECT_FALSE(Readable(w, 300ms));
  (void)w.EventsMayBeSet();  // the reset, the watcher's next wait
  EXPECT_FALSE(w.EventsMayBeSet());
  // Set again later: it wakes again.
  (void)exit.Set();
  EXPECT_TRUE(Readable(w, 10s));
  (void)exit.Reset();
  w.Rearm();
  EXPECT_FALSE(Readable(w, 300ms));
}

TEST(WakeSources, AWriteToTheStoreWakesAndIsReportedOnce) {
  kvtest::KvRootScope root;
  kv::NamedEvent exit = MakeEvent("WakeTestExit2");
  const std::filesystem::path store = root.path() / "registry.db";
  WakeSources w({&exit}, {store});
  ASSERT_TRUE(w.watches_store());
  (void)w.NetworkChanged();
  EXPECT_FALSE(w.StoreChanged());
  // Other files of the folder do not count; the store and its log do.
  std::ofstream(root.path() / "other.txt") << "x";
  EXPECT_FALSE(w.StoreChanged());
  std::ofstream(root.path() / "registry.db-wal") << "x";
  EXPECT_TRUE(Readable(w, 10s));
  EXPECT_TRUE(w.StoreChanged());
  EXPECT_FALSE(w.StoreChanged());
}

TEST(WakeSources, AStoreRemovedOrMadeUnreadableWakesToo) {
  struct Case {
    const char* name;
    void (*change)(const std::filesystem::path& store);
  } const cases[] = {
      {"removed", [](const std::filesystem::path& store) { std::filesystem::remove(store); }},
      {"made unreadable", [](const std::filesystem::path& store) { ::chmod(store.c_str(), 0); }},
      {"given to another owner", [](const std::filesystem::path& store) { (void)::chown(store.c_str(), 65534, -1); }},
      {"moved away",
       [](const std::filesystem::path& store) { std::filesystem::rename(store, store.string() + ".old"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "given to another owner" && ::geteuid() != 0) continue;
    kvtest::KvRootScope root;
    kv::NamedEvent exit = MakeEvent("WakeTestExit4");
    const std::filesystem::path store = root.path() / "registry.db";
    std::ofstream(store) << "x";
    WakeSources w({&exit}, {store});
    ASSERT_TRUE(w.watches_store());
    EXPECT_FALSE(w.StoreChanged());
    c.change(store);
    EXPECT_TRUE(Readable(w, 10s));
    EXPECT_TRUE(w.StoreChanged());
    EXPECT_FALSE(w.StoreChanged());
    EXPECT_TRUE(w.watches_store());
  }
}

TEST(WakeSources, AStoreFolderThatGoesLeavesTheChecksToTheirTimers) {
  kvtest::KvRootScope root;
  kv::NamedEvent exit = MakeEvent("WakeTestExit5");
  const std::filesystem::path folder = root.path() / "machine", store = folder / "registry.db";
  std::filesystem::create_directories(folder);
  std::ofstream(store) << "x";
  WakeSources w({&exit}, {store});
  ASSERT_TRUE(w.watches_store());
  EXPECT_FALSE(w.StoreChanged());
  std::filesystem::remove_all(folder);
  EXPECT_TRUE(Readable(w, 10s));
  EXPECT_TRUE(w.StoreChanged());
  // Nothing watches the place any more: every look may find a change.
  EXPECT_FALSE(w.watches_store());
  EXPECT_TRUE(w.StoreChanged());
}

TEST(WakeSources, EndsWhileItsWatcherWaits) {
  kvtest::KvRootScope root;
  kv::NamedEvent exit = MakeEvent("WakeTestExit3");
  auto w = std::make_unique<WakeSources>(std::vector<kv::NamedEvent*>{&exit}, std::vector<std::filesystem::path>{});
  EXPECT_TRUE(w->watches_events());
  EXPECT_FALSE(w->watches_store());  // nothing to watch: the checks stay on their timers
  EXPECT_TRUE(w->StoreChanged());
  w.reset();  // joins the watcher, which waits on the events
}
