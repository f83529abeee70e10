// The channel between the copies of several logons, with real processes: the test
// binary runs itself again as copies (the multi-logon switch on), each with its own
// listener thread, liveness mutex and wake event, all sharing one list.
#include "KvUi/shell/CInstanceChannel.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "KvUi/shell/CUiApp.h"
#include "KvUi/shell/KvrNotifier.h"
#include "platform/MessageChannel.h"
#include "platform/NamedObjectFile.h"
#include "platform/Paths.h"
#include "tests/KvUi/RecordingPorts.h"
#include "tests/KvUi/TestPrompts.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::CInstanceChannel;

constexpr const char* kUser = "tester";
constexpr auto kLong = 15s;

int SpawnCopy(bool active) {
  return kvtest::SpawnSelf(kvtest::CurrentTestFilter(), {{"KV_MULTI_LOGON", "1"}, {"KVTEST_ACTIVE", active ? "1" : "0"}});
}

fs::path CopyLog(int pid) { return kv::RootOverride() + "/copy-" + std::to_string(pid) + ".log"; }

std::vector<std::string> ReadLines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool HasLine(const fs::path& file, const std::string& line) {
  auto lines = ReadLines(file);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One copy: its window logs what reaches it; a wake re-reads the list; -10 ends it.
void RunCopy() {
  ASSERT_TRUE(kv::MultiLogonSwitch());
  const uint32_t message = kv::MessageChannel::RegisterMessage("KelvarionUiMagic");
  const fs::path log = CopyLog(::getpid());
  std::unique_ptr<CInstanceChannel> channel;
  bool done = false;
  auto window = kv::MessageWindow::Create("kvtest copy", std::to_string(::getpid()), [&](const kv::WindowMessage& m) {
    std::ofstream(log, std::ios::app) << m.wparam << " " << m.lparam << "\n";
    if (m.wparam == CInstanceChannel::kNotificationCode) channel->Load();
    if (m.wparam == CInstanceChannel::kStopCode) done = true;
    return int64_t{0};
  });
  ASSERT_TRUE(window.ok());
  const kv::WindowId id = (*window)->id();
  channel = std::make_unique<CInstanceChannel>(kUser, static_cast<uint32_t>(::getpid()),
                                               [id, message](int code, int64_t value) {
                                                 (void)kv::MessageChannel::Post(id, message, code, value);
                                               });
  ASSERT_TRUE(channel->StartListener());
  ASSERT_TRUE(channel->Open(std::string(std::getenv("KVTEST_ACTIVE")) == "1", 0));
  std::ofstream(log, std::ios::app) << "ready\n";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done && std::chrono::steady_clock::now() < deadline) (*window)->Pump(100ms);
  channel->StopListener();
  channel->Destroy();
  ASSERT_TRUE(done);
}

// A copy that is the application object with recording ports; what the ports are asked
// goes to the copy's log.
void RunAppCopy() {
  const fs::path log = CopyLog(::getpid());
  kvtest::RecordingPorts ports([&log](const std::string& l) { std::ofstream(log, std::ios::app) << l << "\n"; });
  ports.proxy_running = std::getenv("KVTEST_PROXY_RUNNING") != nullptr;
  kv::ManualTimerService timers;
  kvtest::TestPrompts prompts("1134 no\n");
  kv::CUiApp app(ports.Ports(), timers);
  bool quit = false;
  app.SetQuit([&](int) { quit = true; });
  ASSERT_TRUE(app.InitInstance({"/AUTOMATION"}));
  ASSERT_NE(app.channel(), nullptr);
  std::ofstream(log, std::ios::app) << "ready\n";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!quit && std::chrono::steady_clock::now() < deadline) app.notifier()->window().Pump(100ms);
  app.ExitInstance();
  ASSERT_TRUE(quit);
}

// The test process is a copy as well.
struct Observer {
  explicit Observer(bool active = false) : channel(kUser, static_cast<uint32_t>(::getpid()), [](int, int64_t) {}) {
    EXPECT_TRUE(channel.Open(active, 0));
  }
  ~Observer() { channel.Destroy(); }
  std::vector<uint32_t> Pids() {
    channel.Load();
    std::vector<uint32_t> pids;
    for (const auto& e : channel.entries()) pids.push_back(e.processId);
    std::sort(pids.begin(), pids.end());
    return pids;
  }
  CInstanceChannel channel;
};

std::vector<uint32_t> Sorted(std::vector<uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(InstanceChannel, CopiesOfOneUserAreEntriesAndAKilledOneIsGoneAtTheNextCount) {
  if (kvtest::IsChild()) return RunCopy();
  kvtest::KvRootScope root;
  const int a = SpawnCopy(true);
  const int b = SpawnCopy(true);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return HasLine(CopyLog(a), "ready") && HasLine(CopyLog(b), "ready"); }, kLong));
  Observer me;
  const auto self = static_cast<uint32_t>(::getpid());
  EXPECT_EQ(me.Pids(), Sorted({static_cast<uint32_t>(a), static_cast<uint32_t>(b), self}));
  for (const auto& e : me.channel.entries()) EXPECT_EQ(e.user, kUser);
  EXPECT_EQ(me.channel.CountActive(), 2);

  ::kill(a, SIGKILL);
  EXPECT_EQ(kvtest::WaitChild(a, kLong), 128 + SIGKILL);
  EXPECT_EQ(me.channel.CountActive(), 1);
  EXPECT_EQ(me.Pids(), Sorted({static_cast<uint32_t>(b), self}));

  CInstanceChannel::StopAllCopies();
  EXPECT_EQ(kvtest::WaitChild(b, kLong), 0);
  EXPECT_EQ(me.Pids(), std::vector<uint32_t>{self});
}

TEST(InstanceChannel, BusyAndSpeedReachTheOtherCopiesAndStopEndsThemAll) {
  if (kvtest::IsChild()) return RunCopy();
  kvtest::KvRootScope root;
  const int pids[] = {SpawnCopy(false), SpawnCopy(false)};
  ASSERT_TRUE(kvtest::WaitUntil([&] { return HasLine(CopyLog(pids[0]), "ready") && HasLine(CopyLog(pids[1]), "ready"); },
                                kLong));
  Observer me;
  auto publish = [&](bool busy, uint32_t speed) {
    me.channel.busy = busy;
    me.channel.speed = speed;
    me.channel.Store();
    me.channel.NotifyOthers();
  };
  publish(true, 0);
  for (int pid : pids) EXPECT_TRUE(kvtest::WaitUntil([&] { return HasLine(CopyLog(pid), "-900 0"); }, kLong));
  publish(true, 4242);
  for (int pid : pids) EXPECT_TRUE(kvtest::WaitUntil([&] { return HasLine(CopyLog(pid), "-4 4242"); }, kLong));
  publish(false, 4242);
  for (int pid : pids) EXPECT_TRUE(kvtest::WaitUntil([&] { return HasLine(CopyLog(pid), "-901 0"); }, kLong));

  CInstanceChannel::StopAllCopies();
  for (int pid : pids) {
    EXPECT_EQ(kvtest::WaitChild(pid, kLong), 0);
    auto lines = ReadLines(CopyLog(pid));
    // Each change arrived once, in order, and the wakes came as -1500.
    std::vector<std::string> codes;
    for (const auto& l : lines)
      if (l == "-900 0" || l == "-4 4242" || l == "-901 0" || l == "-10 0") codes.push_back(l);
    EXPECT_EQ(codes, (std::vector<std::string>{"-900 0", "-4 4242", "-901 0", "-10 0"}));
    EXPECT_TRUE(HasLine(CopyLog(pid), "-1500 -1500"));
  }
}

// The application object: without the switch nothing of the channel exists; with it,
// the copy lists itself and a stop of all copies ends it.
TEST(InstanceChannel, TheApplicationObjectMakesTheChannelOnlyWithTheSwitch) {
  std::vector<std::string> log;
  kvtest::RecordingPorts ports([&log](const std::string& l) { log.push_back(l); });
  kv::ManualTimerService timers;
  if (kvtest::IsChild()) return RunAppCopy();
  kvtest::KvRootScope root;
  ASSERT_FALSE(kv::MultiLogonSwitch());
  {
    kvtest::TestPrompts prompts("1134 no\n");
    kv::CUiApp app(ports.Ports(), timers);
    app.SetQuit([](int) {});
    ASSERT_TRUE(app.InitInstance({"/AUTOMATION"}));
    EXPECT_EQ(app.channel(), nullptr);
    std::vector<std::string> objects;
    for (bool machine : {false, true})
      for (const auto& f : fs::directory_iterator(kv::RuntimeFolder(machine))) objects.push_back(f.path().filename());
    const std::string app_event = kv::NamedObjectFile::FileNameFor(kv::CUiApp::kAppEventName);
    EXPECT_NE(std::find(objects.begin(), objects.end(), app_event), objects.end());
    for (const auto& name : objects) {
      EXPECT_TRUE(name.rfind("o.", 0) != 0 || name == app_event) << name;
      EXPECT_NE(name, CInstanceChannel::kListFileName);
    }
    app.ExitInstance();
  }
  const int pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter(), {{"KV_MULTI_LOGON", "1"}});
  ASSERT_TRUE(kvtest::WaitUntil([&] { return HasLine(CopyLog(pid), "ready"); }, kLong));
  Observer me;
  EXPECT_EQ(me.Pids(), Sorted({static_cast<uint32_t>(pid), static_cast<uint32_t>(::getpid())}));
  CInstanceChannel::StopAllCopies();
  EXPECT_EQ(kvtest::WaitChild(pid, kLong), 0);
}

// Code -1500 makes a copy follow the others: an active copy that serves no proxy makes
// it start its own; when nobody is active any more its running proxy is stopped.
TEST(InstanceChannel, ANotificationStartsOrStopsTheProxyAsTheOthersSay) {
  if (kvtest::IsChild()) return RunAppCopy();
  kvtest::KvRootScope root;
  const int pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter(), {{"KV_MULTI_LOGON", "1"}, {"KVTEST_PROXY_RUNNING", "1"}});
  ASSERT_TRUE(kvtest::WaitUntil([&] { return HasLine(CopyLog(pid), "ready"); }, kLong));
  Observer me(true);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return HasLine(CopyLog(pid), "model StartProxy"); }, kLong));
  EXPECT_FALSE(HasLine(CopyLog(pid), "model StopProxy 1"));

  me.channel.self().flags = 0;
  me.channel.Store();
  me.channel.NotifyOthers();
  EXPECT_TRUE(kvtest::WaitUntil([&] { return HasLine(CopyLog(pid), "model StopProxy 1"); }, kLong));
  CInstanceChannel::StopAllCopies();
  EXPECT_EQ(kvtest::WaitChild(pid, kLong), 0);
}

// Another user's copy never writes the list of root's copies: root's objects are files
// only root writes, so a copy of "nobody" (a member of the product's group, sharing the
// machine-wide folder that install-machine made) cannot join, and root's list keeps root's
// copy alone.
TEST(InstanceChannel, AnotherUsersCopyCannotJoinRootsList) {
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kGroup = 64998;
  if (kvtest::IsChild()) {
    gid_t groups[] = {kGroup};
    ASSERT_EQ(::setgroups(1, groups), 0);
    ASSERT_EQ(::setresgid(kNobody, kNobody, kNobody), 0);
    ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0);
    CInstanceChannel channel("nobody", static_cast<uint32_t>(::getpid()), [](int, int64_t) {});
    EXPECT_FALSE(channel.Open(true, 0));
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a second user's copy";
  kvtest::KvRootScope root;
  ::chmod(root.path().c_str(), 0755);
  const std::string install = "KV_ROOT='" + root.str() + "' '" KV_SOURCE_DIR "/scripts/install-machine' --group " +
                              std::to_string(kGroup) + " --bin '" KV_BINARY_DIR "/bin' >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0);
  Observer me;
  const int pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter(), {{"KV_MULTI_LOGON", "1"}});
  EXPECT_EQ(kvtest::WaitChild(pid, kLong), 0);
  EXPECT_EQ(me.Pids(), std::vector<uint32_t>{static_cast<uint32_t>(::getpid())});
}

// A copy that writes from an older view keeps what others wrote since: here a copy that
// joined after the observer last read the list, and its busy state.
TEST(InstanceChannel, AStoreKeepsWhatOthersWroteSince) {
  if (kvtest::IsChild()) return RunCopy();
  kvtest::KvRootScope root;
  Observer me;
  const int pid = SpawnCopy(true);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return HasLine(CopyLog(pid), "ready"); }, kLong));
  me.channel.speed = 33600;  // changed here, from the view of before the copy joined
  me.channel.Store();
  const std::string bytes =
      kvtest::ReadFileText(kv::RuntimeFolder(true) / CInstanceChannel::kListFileName);
  const auto list = kv::InstanceList::Decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_EQ(list.speed, 33600u);
  std::vector<uint32_t> pids;
  for (const auto& e : list.entries) pids.push_back(e.processId);
  EXPECT_EQ(Sorted(pids), Sorted({static_cast<uint32_t>(pid), static_cast<uint32_t>(::getpid())}));
  CInstanceChannel::StopAllCopies();
  EXPECT_EQ(kvtest::WaitChild(pid, kLong), 0);
}

}  // namespace
