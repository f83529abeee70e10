// The shell as a real receiving process (the harness): other processes post and send
// it the notification codes, through kvrclnt's own exports and through kvpost.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "KvUi/shell/KvrNotifier.h"
#include "common/Brand.h"
#include "common/CUiRegistry.h"
#include "kvrclnt/include/kvrclnt.h"
#include "platform/MessageChannel.h"
#include "platform/Paths.h"
#include "tests/KvUi/UiHarness.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvtest::UiHarness;

// The product key's registry path; SetUp opens it with key handle 0, and later tests read "State"
// from it with handle 2 to see what the harness wrote there.
const std::string kProductKey = std::string("SOFTWARE\\") + kv::ProductId();

class KvUiShell : public ::testing::Test {
 protected:
  // Each test starts only if the harness program exists and setup's product key opens with the
  // flag true; otherwise the test stops before any harness starts.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(UiHarness::ProgramPath()));
    kv::CUiRegistry key(0);
    ASSERT_TRUE(key.Open(kProductKey, true));  // setup's product key
  }

  // Posts -3 and waits until it was handled: every message posted before it was too.
  void Barrier(UiHarness& h) {
    const size_t before = h.Count("model RereadSettings");
    // The notifier's window is looked up with its window name given as both arguments, the same
    // way other processes would find it.
    auto w = kv::MessageChannel::FindWindow(kv::KvrNotifier::WindowName(), kv::KvrNotifier::WindowName());
    ASSERT_TRUE(w.ok());
    // Post's result is falsy when the post went through, hence ASSERT_FALSE.
    ASSERT_FALSE(kv::MessageChannel::Post(*w, kv::KvrNotifier::UiMessage(), -3, 0));
    // The -3 code shows up in the log as "model RereadSettings", so waiting for one more line than
    // was counted before the post proves the barrier itself was handled.
    ASSERT_TRUE(h.WaitCount("model RereadSettings", before + 1)) << h.Log();
  }

  kvtest::KvRootScope root_;  // the harness's and this process's
};

TEST_F(KvUiShell, KvrclntExports) {
  UiHarness h;
  // The answers give one prompt id and its reply per line, and KVUI_HARNESS_RESTART_FAILS makes
  // each proxy restart fail, which the RestartProxy count below depends on; Start returns an empty
  // string on success.
  ASSERT_EQ(h.Start(root_.path(), {"/AUTOMATION"}, "1134 no\n1137 ok\n", {{"KVUI_HARNESS_RESTART_FAILS", "1"}}), "");
  ASSERT_TRUE(h.WaitCount("ready", 1)) << h.Log();
  // "State" is missing: the new-profile question comes at start.
  ASSERT_TRUE(h.WaitCount("prompt 1134 no", 1)) << h.Log();

  ShowStatus(3);
  // A second ReloadStatus line is awaited, so one is already logged before ShowStatus is called.
  EXPECT_TRUE(h.WaitCount("model ReloadStatus", 2)) << h.Log();
  EXPECT_TRUE(ShowSpeed(5000));
  EXPECT_TRUE(h.WaitCount("model SetSpeed 5000", 1)) << h.Log();
  EXPECT_TRUE(ShowState(true));
  // A repeated ShowState(true) while timer 1 runs must not start it again: after the barrier,
  // "timer start 1 150" is counted exactly once.
  EXPECT_TRUE(ShowState(true));
  EXPECT_TRUE(SetPlus(2));
  EXPECT_TRUE(h.WaitCount("model ApplyKillPopupsChoice 2", 1)) << h.Log();
  Barrier(h);
  EXPECT_EQ(h.Count("timer start 1 150"), 1u) << h.Log();
  EXPECT_TRUE(ShowState(false));
  EXPECT_TRUE(h.WaitCount("timer stop 1", 1)) << h.Log();

  // The program name passed here must appear in the 1137 prompt's support info, and answering ok
  // logs acceleration being switched off.
  AskDisable1("conflicting-program.exe");
  ASSERT_TRUE(h.WaitCount("prompt 1137 ok", 1)) << h.Log();
  EXPECT_NE(h.Find("prompt 1137 ok").find("(Support Info: conflicting-program.exe.)"), std::string::npos);
  EXPECT_TRUE(h.WaitCount("maintain SetAccelerationEnabled 0 1", 1));

  // The returned table holds pointers to IPv4 addresses; its first entry for localhost, printed in
  // dotted form, must read 127.0.0.1.
  uint32_t** table = GetTrueHostByName("localhost");
  ASSERT_NE(table[0], nullptr);
  char dotted[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, table[0], dotted, sizeof dotted);
  EXPECT_STREQ(dotted, "127.0.0.1");

  // None of the three download calls may log anything: after the barrier the log is exactly one
  // line longer, and that line is the barrier's own.
  const size_t lines = h.Lines().size();
  EXPECT_TRUE(avDownloadStart());
  EXPECT_TRUE(avDownloadComplete(true));
  EXPECT_TRUE(avForceDownloadComplete(1));
  Barrier(h);
  EXPECT_EQ(h.Lines().size(), lines + 1) << "only the barrier's line:\n" << h.Log();

  EXPECT_TRUE(RestartProxy());
  Barrier(h);
  // With every restart failing, a single RestartProxy call is logged as three tries.
  EXPECT_EQ(h.Count("model RestartProxy"), 3u) << "three tries when each fails";

  EXPECT_TRUE(StopUI());
  // StopUI must end the process with exit code 0, having stopped the proxy once and removed the
  // tray icon once.
  EXPECT_EQ(h.process().Wait(kvtest::kPeerWait), kv::WaitResult::kExited);
  EXPECT_EQ(h.process().ExitCode(), 0);
  EXPECT_EQ(h.Count("model StopProxy 1"), 1u);
  EXPECT_EQ(h.Count("tray remove"), 1u);
}

TEST_F(KvUiShell, KvpostCodes) {
  UiHarness h;
  // Answering yes to 1134 turns acceleration on and records State as Enabled for the user, and
  // KVUI_HARNESS_PROMPT_HOLD_MS keeps each prompt on screen for 3000 ms, long enough for the
  // second -600 to arrive while the first is still shown.
  ASSERT_EQ(h.Start(root_.path(), {"/AUTOMATION"}, "1134 yes\n1137 ok\n", {{"KVUI_HARNESS_PROMPT_HOLD_MS", "3000"}}), "");
  ASSERT_TRUE(h.WaitCount("ready", 1)) << h.Log();
  ASSERT_TRUE(h.WaitCount("maintain SetAccelerationEnabled 1 1", 1)) << h.Log();
  kv::CUiRegistry user(2);
  ASSERT_TRUE(user.Open(kProductKey, false));
  EXPECT_EQ(user.GetString("State"), "Enabled");

  EXPECT_EQ(h.Kvpost({"post", "32777"}), 0);
  EXPECT_TRUE(h.WaitCount("sheet show normal", 1)) << h.Log();
  // Two -800 posts with 5 and -1: the test expects -1 to be logged as is and 5 to be logged as 1.
  EXPECT_EQ(h.Kvpost({"post", "-800", "5"}), 0);
  EXPECT_EQ(h.Kvpost({"post", "-800", "-1"}), 0);
  EXPECT_TRUE(h.WaitCount("model CountSuppressedPopup -1", 1)) << h.Log();
  EXPECT_EQ(h.Count("model CountSuppressedPopup 1"), 1u);
  // Counting the "sheet features" lines first makes the wait depend on -1200 alone, whatever lines
  // were logged before it.
  const size_t features = h.Count("sheet features");
  EXPECT_EQ(h.Kvpost({"post", "-1200"}), 0);
  EXPECT_TRUE(h.WaitCount("sheet features", features + 1)) << h.Log();

  // A second warning while the first is on screen only brings the popup forward.
  EXPECT_EQ(h.Kvpost({"post", "-600"}), 0);
  ASSERT_TRUE(h.WaitCount("prompt shown 1137", 1)) << h.Log();
  EXPECT_EQ(h.Kvpost({"post", "-600"}), 0);
  EXPECT_TRUE(h.WaitCount("tray BringPopupForward", 1)) << h.Log();
  EXPECT_TRUE(h.WaitCount("prompt 1137 ok", 1)) << h.Log();
  const auto lines = h.Lines();
  // at returns the first line that starts with the prefix (rfind at position 0), so comparing two
  // results compares where each prefix first appears in the log.
  auto at = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_LT(at("tray BringPopupForward"), at("prompt 1137 ok")) << "while the first box was up:\n" << h.Log();
  // The second -600 opened no second box; only one 1137 prompt was ever shown.
  EXPECT_EQ(h.Count("prompt shown 1137"), 1u);

  // Setup's stop: -101, then -10 a second later (to nobody: the copy has ended).
  EXPECT_EQ(h.Kvpost({"post", "-101"}), 0);
  EXPECT_EQ(h.process().Wait(kvtest::kPeerWait), kv::WaitResult::kExited);
  EXPECT_EQ(h.process().ExitCode(), 0);
  // The -10 goes to a process that has already exited; kvpost still returns 0.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(h.Kvpost({"post", "-10"}), 0);
}

TEST_F(KvUiShell, NewProfileUnderParentalControlIsEnabledWithoutAQuestion) {
  UiHarness h;
  // No command line, no answers and KVUI_HARNESS_PARENTAL: any prompt would find no answer, and
  // the test expects no prompt line at all.
  ASSERT_EQ(h.Start(root_.path(), {}, "", {{"KVUI_HARNESS_PARENTAL", "1"}}), "");
  ASSERT_TRUE(h.WaitCount("maintain SetAccelerationEnabled 1 1", 1)) << h.Log();
  EXPECT_EQ(h.Count("prompt"), 0u);
  kv::CUiRegistry user(2);
  ASSERT_TRUE(user.Open(kProductKey, false));
  EXPECT_EQ(user.GetString("State"), "Enabled");
  // A send of -10 with argument 0 ends the shell, as a post of -10 does in the other tests.
  EXPECT_EQ(h.Kvpost({"send", "-10", "0"}), 0);
  EXPECT_EQ(h.process().Wait(kvtest::kPeerWait), kv::WaitResult::kExited);
}

TEST_F(KvUiShell, SetupLearnsTheProgramPath) {
  // A folder named "Uninstall" in the program's path starts no uninstall.
  const fs::path folder = root_.path() / "Uninstall files";
  fs::create_directories(folder);
  fs::copy_file(UiHarness::ProgramPath(), folder / "KvUi");
  UiHarness h;
  // The last argument runs the copy inside the "Uninstall files" folder instead of the default
  // program path.
  ASSERT_EQ(h.Start(root_.path(), {"/AUTOMATION"}, "1134 no\n", {}, folder / "KvUi"), "");
  ASSERT_TRUE(h.WaitCount("ready", 1)) << h.Log();
  EXPECT_EQ(h.Count("maintain"), 0u);

  std::string text;
  // The barrier makes sure 0x400 is handled before gettext runs: the first read gives the program
  // path, and the next gives the window name again.
  ASSERT_EQ(h.Kvpost({"message", "0x400"}), 0);
  Barrier(h);
  ASSERT_EQ(h.Kvpost({"gettext"}, &text), 0);
  EXPECT_EQ(text, (folder / "KvUi").string() + "\n");
  ASSERT_EQ(h.Kvpost({"gettext"}, &text), 0);
  EXPECT_EQ(text, kv::KvrNotifier::WindowName() + "\n");
  EXPECT_EQ(h.Kvpost({"post", "-10"}), 0);
  EXPECT_EQ(h.process().Wait(kvtest::kPeerWait), kv::WaitResult::kExited);
}

TEST_F(KvUiShell, OneCopyPerSession) {
  UiHarness first;
  ASSERT_EQ(first.Start(root_.path(), {}, "1134 no\n"), "");
  ASSERT_TRUE(first.WaitCount("ready", 1)) << first.Log();

  // A second start of the login's (or another program's) leaves the screen as it is; one
  // by the user opens the settings of the copy that runs.
  for (const bool by_user : {false, true}) {
    UiHarness second;
    ASSERT_EQ(second.Start(root_.path(), by_user ? std::vector<std::string>{} : std::vector<std::string>{"/AUTOMATION"}, ""),
              "");
    EXPECT_EQ(second.process().Wait(kvtest::kPeerWait), kv::WaitResult::kExited);
    EXPECT_EQ(second.process().ExitCode(), 0);
  }
  EXPECT_TRUE(first.WaitCount("sheet show normal", 1)) << first.Log();
  EXPECT_EQ(first.Count("sheet show"), 1u) << first.Log();
  EXPECT_EQ(first.Count("ready"), 1u);

  // A second copy for the uninstall asks the first to end, waits, and goes on.
  UiHarness uninstall;
  // Answering 1109 yes lets the uninstall copy end the first copy, which logs "maintain uninstall
  // 1" before exiting.
  ASSERT_EQ(uninstall.Start(root_.path(), {"/uninstall", "/kvui"}, "1109 yes\n"), "");
  EXPECT_EQ(first.process().Wait(kvtest::kPeerWait), kv::WaitResult::kExited);
  EXPECT_EQ(uninstall.process().Wait(kvtest::kPeerWait), kv::WaitResult::kExited);
  EXPECT_EQ(first.Count("maintain uninstall 1"), 1u) << first.Log();
}

TEST_F(KvUiShell, OfTwoCopiesStartedTogetherOneSurvives) {
  UiHarness a, b;
  ASSERT_EQ(a.Start(root_.path(), {}, "1134 no\n"), "");
  ASSERT_EQ(b.Start(root_.path(), {}, "1134 no\n"), "");
  // Waiting until either copy has ended, then 500 ms more, gives the other copy time to exit too,
  // which would fail the check that exactly one runs.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return !a.process().IsRunning() || !b.process().IsRunning(); }, kvtest::kPeerWait));
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(a.process().IsRunning(), b.process().IsRunning());
  EXPECT_EQ(a.Count("ready"), 1u) << a.Log();
  // The -10 reaches whichever copy survived, through its window rather than by process, so the
  // survivor's exit is awaited.
  EXPECT_EQ(a.Kvpost({"post", "-10"}), 0);
  UiHarness& survivor = a.process().IsRunning() ? a : b;
  EXPECT_EQ(survivor.process().Wait(kvtest::kPeerWait), kv::WaitResult::kExited);
}

}  // namespace
