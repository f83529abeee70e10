#include "Engine/Engine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>


#include <fstream>
#include <sstream>
#include <string>

#include "Engine/ActivityClock.h"
#include "Manager/ConfigRecord.h"
#include "Manager/ModuleManager.h"
#include "UiReceiver.h"
#include "common/CUiRegistry.h"
#include "ends/ModuleUp.h"
#include "sockets/SocketPipeline.h"
#include "platform/Clock.h"
#include "platform/NamedEvent.h"
#include "platform/NetSocket.h"
#include "platform/ProductSettings.h"
#include "system/Log.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"
#include "transaction/ContainerTransactions.h"

namespace {

std::string ReadLog() {
  Log::Get().Flush();
  std::ifstream in(Log::FilePath(0));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Opens the process's log in the test's KV_ROOT with every level on.
class LogScope {
 public:
  LogScope() {
    LogSettings s;
    s.enabled = true;
    s.levels.fill(true);
    Log::Get().Configure(s);
    Log::Get().Open();
  }
  ~LogScope() {
    Log::Get().Close();
    Log::Get().Configure(LogSettings{});
  }
};

// A module manager whose passes can fail and whose library start can be refused.
class ScriptedManager : public ModuleManager {
 public:
  int throw_on_poll = 0;  // throw 1 on this call of Poll (0 never)
  int library_result = 0;
  int polls = 0;
  void Poll() override {
    ++polls;
    if (throw_on_poll != 0 && polls == throw_on_poll) throw ThrowIssue(1, "Test", 1);
    ModuleManager::Poll();
  }
  int LibraryStart() override { return library_result != 0 ? library_result : ModuleManager::LibraryStart(); }
};

struct Built {
  ScriptedManager* manager;
  std::unique_ptr<Engine> engine;
  std::vector<int> exits;
};

std::unique_ptr<Built> BuildEngine() {
  auto b = std::make_unique<Built>();
  auto manager = std::make_unique<ScriptedManager>();
  b->manager = manager.get();
  Engine::Parts parts;
  parts.manager = std::move(manager);
  Built* raw = b.get();
  parts.exit_process = [raw](int code) { raw->exits.push_back(code); };
  b->engine = std::make_unique<Engine>(std::move(parts));
  return b;
}

// Points the browser port at a free one for engines started in this process, and the
// pass-through port at another.
class PortScope {
 public:
  explicit PortScope(int port) : port_(port) {
    setenv("KV_PROXY_PORT", std::to_string(port).c_str(), 1);
    setenv("KV_PASSTHROUGH_PORT", std::to_string(kvtest::FreeTcpPort()).c_str(), 1);
  }
  ~PortScope() {
    unsetenv("KV_PROXY_PORT");
    unsetenv("KV_PASSTHROUGH_PORT");
  }
  int port() const { return port_; }

 private:
  int port_;
};

}  // namespace

TEST(EnginePause, FollowsTheTimeSinceTheLastActivity) {
  struct Case {
    bool busy;
    uint64_t since_ms;
    int pause_ms;
  } const cases[] = {
      {false, 0, 5},      {false, 49, 9},     {false, 50, 10},   {false, 999, 19},
      {false, 1000, 20},  {false, 149999, 49}, {false, 150000, 50}, {false, 10000000, 50},
      {true, 0, 4},       {true, 150000, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.since_ms) + (c.busy ? " busy" : " idle"));
    EXPECT_EQ(Engine::ComputePause(c.busy, c.since_ms), c.pause_ms);
  }
}

TEST(EnginePause, SleepWaitsThePauseAndLogsEachChange) {
  kvtest::KvRootScope root;
  kv::ManualClock clock(1000000);
  kv::ScopedClock use(clock);
  LogScope log;
  auto b = BuildEngine();  // nothing listens: the pause is a plain sleep on the clock
  // Without transactions an idle engine waits for its next once-a-second check; the
  // computed pause is still logged; a busy pass waits its 4 ms.
  struct Step {
    uint64_t idle_before;  // advance before the pause
    bool activity;
    uint64_t expected_wait;
  } const steps[] = {{0, false, 1000}, {0, true, 4}, {45, false, 1000}, {150000, false, 1000}, {0, false, 1000}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.idle_before);
    if (s.activity) Engine::MarkActivity();
    clock.Advance(s.idle_before);
    uint64_t before = clock.MonotonicMs();
    b->engine->Sleep();
    EXPECT_EQ(clock.MonotonicMs() - before, s.expected_wait);
  }
  std::string text = ReadLog();
  EXPECT_NE(text.find("sleep 5 ms instead of 0 ms"), std::string::npos) << text;
  EXPECT_NE(text.find("sleep 4 ms instead of 5 ms"), std::string::npos);
  EXPECT_NE(text.find("sleep 9 ms instead of 4 ms"), std::string::npos);
  EXPECT_NE(text.find("sleep 50 ms instead of 9 ms"), std::string::npos);
  EXPECT_EQ(text.find("sleep 50 ms instead of 50 ms"), std::string::npos);
}

TEST(EngineRestart, PausesOnlyWhenTheEngineIsYoung) {
  struct Case {
    uint64_t age_ms;
    uint64_t pause_ms;
  } const cases[] = {{2000, 3000}, {5000, 3000}, {5001, 0}, {10000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age_ms);
    kvtest::KvRootScope root;
    kv::ManualClock clock(500000);
    kv::ScopedClock use(clock);
    UiReceiver ui;
    ASSERT_TRUE(ui.bound());
    auto b = BuildEngine();
    clock.Advance(c.age_ms);
    uint64_t before = clock.MonotonicMs();
    b->engine->RestartAfterFailure(true, 1);
    EXPECT_EQ(clock.MonotonicMs() - before, c.pause_ms);
    ASSERT_EQ(b->exits.size(), 1u);
    EXPECT_EQ(b->exits[0], 0);
    EXPECT_EQ(ui.Next(), "KelvarionUiMagic -901 0");  // ShowState(false) first
    EXPECT_EQ(ui.Next(), "KelvarionUiMagic -300 " + std::to_string(::getpid()));
  }
}

TEST(EngineRun, AnExceptionOutOfAPassAsksForARestart) {
  kvtest::KvRootScope root;
  kv::ManualClock clock(700000);
  kv::ScopedClock use(clock);
  PortScope port(kvtest::FreeTcpPort());
  UiReceiver ui;
  auto b = BuildEngine();
  b->manager->throw_on_poll = 3;
  EXPECT_EQ(RunEngine(*b->engine), kExitNormal);
  EXPECT_EQ(b->manager->polls, 3);
  ASSERT_EQ(b->exits.size(), 1u);
  EXPECT_GE(clock.MonotonicMs(), 703000u);  // a young engine waits 3 s first
  std::optional<std::string> m;
  bool restart = false;
  while ((m = ui.Next(std::chrono::milliseconds(500)))) restart |= m->rfind("KelvarionUiMagic -300 ", 0) == 0;
  EXPECT_TRUE(restart);
}

TEST(EngineRun, ARestartRequestNoUserInterfaceTakesEndsWithAFailureStatus) {
  // The child: a real engine whose third pass fails, ended by the program's own exit.
  if (kvtest::IsChild()) {
    if (!getenv("KVTEST_RESTART_CHILD")) GTEST_SKIP();
    kv::ManualClock clock(900000);
    kv::ScopedClock use(clock);
    std::optional<UiReceiver> ui;
    if (getenv("KVTEST_WITH_UI")) ui.emplace();
    auto manager = std::make_unique<ScriptedManager>();
    manager->throw_on_poll = 3;
    Engine engine(Engine::Parts{std::move(manager), {}});
    RunEngine(engine);
    ADD_FAILURE() << "the engine returned instead of ending the process";
    return;
  }
  struct Case {
    const char* name;
    bool with_ui;
    int status;
  } const cases[] = {
      {"a user interface takes it", true, kExitNormal},
      {"nobody takes it", false, kExitRestartUnheard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    std::map<std::string, std::string> env = {{"KVTEST_RESTART_CHILD", "1"},
                                              {"KV_ROOT", root.str()},
                                              {"KV_PROXY_PORT", std::to_string(kvtest::FreeTcpPort())},
                                              {"KV_PASSTHROUGH_PORT", std::to_string(kvtest::FreeTcpPort())}};
    if (c.with_ui) env["KVTEST_WITH_UI"] = "1";
    const int pid =
        kvtest::SpawnSelf("EngineRun.ARestartRequestNoUserInterfaceTakesEndsWithAFailureStatus", env);
    EXPECT_EQ(kvtest::WaitChild(pid, std::chrono::seconds(30)), c.status);
  }
}

TEST(EngineRun, AFailedStartEndsWithoutARestartRequest) {
  kvtest::KvRootScope root;
  PortScope port(kvtest::FreeTcpPort());
  UiReceiver ui;
  auto b = BuildEngine();
  b->manager->library_result = 7;
  EXPECT_EQ(RunEngine(*b->engine), kExitStartFailed);
  EXPECT_TRUE(b->exits.empty());
  EXPECT_EQ(b->manager->polls, 0);
  EXPECT_EQ(ui.Next(std::chrono::milliseconds(200)), std::nullopt);
}

TEST(EngineRun, ReturnsAtOnceWhenTheExitEventIsAlreadySet) {
  kvtest::KvRootScope root;
  auto b = BuildEngine();
  auto exit_event = kv::NamedEvent::Open("KelvarionExit");
  ASSERT_TRUE(exit_event);
  ASSERT_FALSE(exit_event->Set());
  EXPECT_EQ(b->engine->Run(), 0);
  EXPECT_EQ(b->manager->polls, 0);
}

TEST(EngineRun, CreatesTheControlEventsInTheirStates) {
  kvtest::KvRootScope root;
  auto b = BuildEngine();
  struct Case {
    const char* name;
    bool set;
  } const cases[] = {{"KelvarionExit", false},
                     {"KelvarionParametersChanged", false},
                     {"KelvarionHandsOff", false},
                     {"Kv6199", true},
                     {"Kv6198", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = kv::NamedEvent::Open(c.name);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Wait(std::chrono::milliseconds(0)) == kv::ObjectWaitResult::kSignaled, c.set);
  }
}

TEST(EngineRun, AcceptsABrowserConnectionInTheNextPass) {
  kvtest::KvRootScope root;
  PortScope port(kvtest::FreeTcpPort());
  auto b = BuildEngine();
  ASSERT_EQ(b->engine->Start(), 0);
  ASSERT_EQ(b->engine->up().ListenerCount(), 1);
  int fd = kvtest::ConnectLoopback(port.port(), std::chrono::milliseconds(2000));
  ASSERT_GE(fd, 0);
  // The wait at the end of a pass wakes for the connection; a few passes suffice.
  for (int i = 0; i < 50 && b->engine->up().upper() == 0; ++i) {
    b->engine->RunPass();
    b->engine->Sleep();
  }
  EXPECT_EQ(b->engine->up().upper(), 1u);
  EXPECT_EQ(b->engine->transactions().Size(), 1u);
  ::close(fd);
}

TEST(EngineRun, AHeldPortIsReportedAsAConflictAndTheStartFails) {
  kvtest::KvRootScope root;
  auto held = kv::net::OpenListener({kv::net::kLoopbackAddress, 0});
  ASSERT_TRUE(held);
  auto at = kv::net::LocalEndpoint(*held);
  ASSERT_TRUE(at);
  PortScope port(at->port);
  {
    kv::CUiRegistry key(0);
    ASSERT_TRUE(key.Open(kv::ProductKeyPath(), true));
  }
  UiReceiver ui;
  auto b = BuildEngine();
  // A proxy without its browser side would run on unseen: the start fails, naming the port.
  EXPECT_EQ(RunEngine(*b->engine), kExitStartFailed);
  EXPECT_EQ(b->engine->up().ListenerCount(), 0);
  EXPECT_TRUE(b->exits.empty());
  // No stored configuration yet: the plus value goes to the user interface first.
  EXPECT_EQ(ui.Next(), "KelvarionUiMagic -1000 3");
  EXPECT_EQ(ui.Next(), "KelvarionUiMagic -600 0");
  kv::CUiRegistry key(0);
  ASSERT_TRUE(key.Open(kv::ProductKeyPath(), false));
  EXPECT_EQ(key.GetString("Msg"), "conflict in #0");
  EXPECT_EQ(b->manager->polls, 0);
  (void)kv::net::Close(*held);
}

namespace {

class TestSlice : public DesignSlice {
 public:
  TestSlice(bool has_data, bool finished) : finished_(finished) {
    if (has_data) data_.Append("x");
  }
  ByteBuffer* Data() override { return data_.Empty() ? nullptr : &data_; }
  bool HasPending() override { return !data_.Empty(); }
  bool IsFinished() override { return finished_; }

 private:
  ByteBuffer data_;
  bool finished_;
};

}  // namespace

TEST(EngineFilters, EachFilterReadsTheNewestStageThatHoldsSomething) {
  enum Kind { kEmptySlot, kNothing, kData, kFinished };
  struct Case {
    const char* name;
    std::vector<Kind> stages;  // stages 0, 1, 2 ...
    int k;
    int expected;  // stage whose data is the input; -1 none
  } const cases[] = {
      {"stage 0 only", {kData}, 1, 0},
      {"newest at k", {kData, kData}, 1, 1},
      {"skips empty slots", {kData, kEmptySlot, kEmptySlot}, 2, 0},
      {"skips slices without data", {kData, kNothing, kNothing}, 2, 0},
      {"finished at k hides older data", {kData, kData, kFinished}, 2, -1},
      {"above k is not looked at", {kData, kEmptySlot, kData}, 1, 0},
      {"nothing anywhere", {kNothing, kEmptySlot}, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction t(nullptr);
    std::vector<TestSlice*> slices;
    for (size_t i = 0; i < c.stages.size(); ++i) {
      TestSlice* s = nullptr;
      if (c.stages[i] != kEmptySlot) s = new TestSlice(c.stages[i] == kData, c.stages[i] == kFinished);
      DesignSlice** slot = t.StageSlot(kDirectionRequest, static_cast<int>(i));
      delete *slot;  // a received message starts with its receive slice in slot 0
      *slot = s;
      slices.push_back(s);
    }
    ByteBuffer* input = Engine::FindFilterInput(kDirectionRequest, t, c.k);
    if (c.expected < 0) {
      EXPECT_EQ(input, nullptr);
    } else {
      EXPECT_EQ(input, slices[static_cast<size_t>(c.expected)]->Data());
    }
    t.cleanup();
  }
}

TEST(EngineRun, RunningOutOfDescriptorsPausesAcceptingUntilASocketCloses) {
  kvtest::KvRootScope root;
  PortScope port(kvtest::FreeTcpPort());
  auto b = BuildEngine();
  ASSERT_EQ(b->engine->Start(), 0);
  auto spare = std::make_unique<SocketPipeline>();
  spare->Create();
  {
    // The sanitizers' type checks read /proc on first sight of a type; let them see
    // a socket's life and a few passes before the descriptors run out.
    SocketPipeline warm;
    warm.Create();
  }
  for (int i = 0; i < 3; ++i) b->engine->RunPass();
  // A configuration fetch the passes started runs on worker threads that the checks
  // must see start before the descriptors run out: its result is taken first.
  EXPECT_TRUE(kvtest::WaitUntil(
      [&] {
        b->engine->RunPass();
        return !b->manager->IsFetching();
      },
      std::chrono::seconds(30)));
  int c1 = kvtest::ConnectLoopback(port.port(), std::chrono::milliseconds(2000));
  ASSERT_GE(c1, 0);
  // No descriptor left for the accept.
  rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int lowest_free = ::dup(0);  // the number the next descriptor would get
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (int i = 0; i < 5; ++i) b->engine->RunPass();
  EXPECT_TRUE(b->engine->up().IsAcceptPaused());
  EXPECT_EQ(b->engine->up().upper(), 0u);
  std::vector<kv::net::PollEntry> waits;
  b->engine->CollectWaits(waits);
  std::vector<kv::net::PollEntry> other_waits;
  b->engine->pass_through().AddWaits(other_waits);
  b->engine->manager().AddWaits(other_waits);  // the wake-up sources of the idle sleep
  // The readable browser listener would make the wait spin.
  EXPECT_EQ(waits.size(), other_waits.size());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  b->engine->RunPass();
  EXPECT_EQ(b->engine->up().upper(), 0u);  // still waiting for a close
  spare->Close();
  b->engine->RunPass();
  EXPECT_FALSE(b->engine->up().IsAcceptPaused());
  EXPECT_EQ(b->engine->up().upper(), 1u);
  ::close(c1);
}
