// The timed jobs on a manual clock and manual ticks: the due rules, the job list, the
// upgrade offer with its download and hand-over, the reminder, the refresh's schedule,
// the interaction flags and windows, and the parental-control check.
#include "KvUi/shell/CKvInetSpy.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include <fstream>
#include <memory>

#include "KvUi/shell/CPopupWnd.h"
#include "KvUi/shell/CUpgradeDlg.h"
#include "KvUi/shell/DownloadWorkers.h"
#include "KvUi/shell/DownloadedUpdate.h"
#include "KvUi/shell/UiLog.h"
#include "KvUi/shell/ProxyControl.h"
#include "common/Brand.h"
#include "common/CUiRegistry.h"
#include "common/RegistryTime64.h"
#include "platform/MessageChannel.h"
#include "platform/NamedEvent.h"
#include "tests/KvUi/RecordingPorts.h"
#include "tests/KvUi/SpyFixture.h"
#include "tests/KvUi/UpdateSigner.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/webfetch/DownloadPoint.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::CKvInetSpy;

// Seconds in a day, for DShow ages.
constexpr int64_t kDay = 86400;

// Each test gets its own KV_ROOT, a manual clock installed for the test's lifetime, "lan" as the
// network state, recording ports that append to log_, manual timers, and a helper window that
// records the wparam of every message sent to it. Members are built in declaration order:
// scoped_clock_ refers to clock_, and the lambda in ports_ refers to log_, so both must stay
// declared above them.
class CKvInetSpyTest : public ::testing::Test {
 protected:
  CKvInetSpyTest() : ports_([this](const std::string& l) { log_.push_back(l); }) { kvtest::OffscreenQt(); }

  void SetUp() override {
    // The spy is given this window's id as its helper, so codes such as kRunUpdateCode and
    // kProfileChangedCode arrive in helper_codes_.
    auto w = kv::MessageWindow::Create("KvSpyTestHelper", "helper", [this](const kv::WindowMessage& m) {
      helper_codes_.push_back(m.wparam);
      return int64_t{0};
    });
    ASSERT_TRUE(w);
    helper_ = std::move(*w);
  }

  // All spies share timers_, so a test moves ticks forward with timers_.Advance; upgrading sets
  // upgrading_instance, which the mutex test uses.
  std::unique_ptr<CKvInetSpy> Spy(bool upgrading = false) {
    CKvInetSpy::Ports p;
    p.model = &ports_;
    p.proxy = &proxy_;
    p.helper = helper_->id();
    p.upgrading_instance = upgrading;
    return std::make_unique<CKvInetSpy>(p, timers_);
  }
  static int64_t Now() { return CKvInetSpy::Now(); }
  // Hands the helper window's messages to the test.
  bool HelperGot(int64_t code) {
    // Pump(0ms) delivers queued messages without waiting. The codes are cleared only by hand, so a
    // code received earlier in the test still counts.
    helper_->Pump(0ms);
    return std::find(helper_codes_.begin(), helper_codes_.end(), code) != helper_codes_.end();
  }
  // nothing when the key cannot be opened or when GetTime64 throws on a missing or unreadable
  // value.
  std::optional<int64_t> RegistryTime(const char* name) {
    kv::CUiRegistry key(0);
    if (!key.Open(CKvInetSpy::KeyPath(), false)) return std::nullopt;
    try {
      return kv::GetTime64(key, name);
    } catch (const kv::CUiRegException&) {
      return std::nullopt;
    }
  }
  void SetRegistryTime(const char* name, int64_t t) {
    kv::CUiRegistry key(0);
    ASSERT_TRUE(key.Open(CKvInetSpy::KeyPath(), true));
    kv::SetTime64(key, name, t);
  }

  kvtest::KvRootScope root_;
  kv::ManualClock clock_;
  kv::ScopedClock scoped_clock_{clock_};
  kvtest::ScopedEnv net_{"KV_NET_STATE", "lan"};
  std::vector<std::string> log_;
  kvtest::RecordingPorts ports_;
  kv::ProxyControl proxy_;
  kv::ManualTimerService timers_;
  std::unique_ptr<kv::MessageWindow> helper_;
  std::vector<int64_t> helper_codes_;
};

// A tick is 2000 ms. IsDue counts a tick on each call, so a job that is due at tick n answers
// false n-1 times first: 300 ticks is 600 s for the upgrade and 4 ticks is 8 s for CheckPControl.
// An upgrade is due only for a Version above 321 with AllowUpgrade set, over lan or modem, while
// it is not running and its reminder has been reached. The refresh compares the Cfg.cfg stamp with
// RefreshTimeout hours, 36 by default; it is due at once without Cfg.cfg and never while the ports
// are active.
TEST_F(CKvInetSpyTest, DueRules) {
  const std::string upgrade = "[Miscellaneous]\r\nVersion=322\r\nAllowUpgrade=1\r\n";
  struct Case {
    const char* name;
    char job;  // u makeupgrade, i interaction, p CheckPControl, r refreshcfg
    std::string cfg;  // empty: no "Cfg.cfg"
    int64_t stamp_age = 0;  // seconds before now
    const char* net = "lan";
    bool active = false;
    std::function<void(CKvInetSpy&)> setup = nullptr;
    int ticks = 1;
    bool due = false;
  };
  const Case cases[] = {
      {"upgrade after 600 s", 'u', upgrade, 0, "lan", false, nullptr, 300, true},
      {"upgrade not before", 'u', upgrade, 0, "lan", false, nullptr, 299, false},
      {"upgrade over a modem", 'u', upgrade, 0, "modem", false, nullptr, 300, true},
      {"Version 321 is ours", 'u', "[Miscellaneous]\r\nVersion=321\r\nAllowUpgrade=1\r\n", 0, "lan", false, nullptr, 300, false},
      {"Version 400", 'u', "[Miscellaneous]\r\nVersion=400\r\nAllowUpgrade=1\r\n", 0, "lan", false, nullptr, 300, true},
      {"Version 299", 'u', "[Miscellaneous]\r\nVersion=299\r\nAllowUpgrade=1\r\n", 0, "lan", false, nullptr, 300, false},
      {"AllowUpgrade 0", 'u', "[Miscellaneous]\r\nVersion=322\r\nAllowUpgrade=0\r\n", 0, "lan", false, nullptr, 300, false},
      {"upgrade not connected", 'u', upgrade, 0, "none", false, nullptr, 300, false},
      {"upgrade running", 'u', upgrade, 0, "lan", false, [](CKvInetSpy& s) { s.upgrade_job().running = true; }, 300, false},
      {"reminder ahead", 'u', upgrade, 0, "lan", false,
       [](CKvInetSpy& s) { s.upgrade_job().reminder = CKvInetSpy::Now() + 1; }, 300, false},
      {"reminder reached", 'u', upgrade, 0, "lan", false,
       [](CKvInetSpy& s) { s.upgrade_job().reminder = CKvInetSpy::Now(); }, 300, true},
      {"interaction at once", 'i', upgrade, 0, "lan", false, nullptr, 1, true},
      {"interaction scheduled ahead", 'i', upgrade, 0, "lan", false,
       [](CKvInetSpy& s) {
         s.interaction_job().scheduled = true;
         s.interaction_job().next_time = CKvInetSpy::Now() + 5;
       },
       1, false},
      {"interaction schedule reached", 'i', upgrade, 0, "lan", false,
       [](CKvInetSpy& s) {
         s.interaction_job().scheduled = true;
         s.interaction_job().next_time = CKvInetSpy::Now();
       },
       1, true},
      {"interaction not connected", 'i', upgrade, 0, "none", false, nullptr, 1, false},
      {"CheckPControl after 8 s", 'p', upgrade, 0, "lan", false, nullptr, 4, true},
      {"CheckPControl not before", 'p', upgrade, 0, "lan", false, nullptr, 3, false},
      {"CheckPControl not connected", 'p', upgrade, 0, "none", false, nullptr, 4, false},
      {"refresh: 36 h by default", 'r', upgrade, 36 * 3600, "lan", false, nullptr, 300, true},
      {"refresh: 35 h is early", 'r', upgrade, 35 * 3600, "lan", false, nullptr, 300, false},
      {"refresh: RefreshTimeout 2", 'r', "[Miscellaneous]\r\nRefreshTimeout=2\r\n", 2 * 3600, "lan", false, nullptr, 300, true},
      {"refresh: no Cfg.cfg", 'r', "", 0, "lan", false, nullptr, 300, true},
      {"refresh: while active", 'r', "", 0, "lan", true, nullptr, 300, false},
      {"refresh: scheduled ahead", 'r', "", 0, "lan", false,
       [](CKvInetSpy& s) {
         s.refresh_job().scheduled = true;
         s.refresh_job().next_time = CKvInetSpy::Now() + 60;
       },
       300, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cfg.cfg is removed in every case so a previous case's profile cannot leak in; an empty cfg
    // means the file stays absent.
    fs::remove(kv::DataFolder() / "Cfg.cfg");
    if (!c.cfg.empty()) kvtest::WriteCfg(c.cfg, Now() - c.stamp_age);
    // This overrides the fixture's "lan" for one case only, and it is set before the spy starts.
    kvtest::ScopedEnv net("KV_NET_STATE", c.net);
    ports_.active = c.active;
    auto spy = Spy();
    spy->Start();
    // setup runs after Start, so it changes the jobs as Start left them.
    if (c.setup) c.setup(*spy);
    kv::CSpyJob& job = c.job == 'u'   ? static_cast<kv::CSpyJob&>(spy->upgrade_job())
                       : c.job == 'i' ? static_cast<kv::CSpyJob&>(spy->interaction_job())
                       : c.job == 'p' ? static_cast<kv::CSpyJob&>(spy->pcontrol_job())
                                      : static_cast<kv::CSpyJob&>(spy->refresh_job());
    // Every tick before the last must answer not due, whatever the case.
    for (int i = 1; i < c.ticks; ++i) ASSERT_FALSE(job.IsDue()) << "tick " << i;
    EXPECT_EQ(job.IsDue(), c.due);
    spy->Stop();
  }
}

// Three entries are listed: the upgrade job stays listed even though Version 321 offers nothing,
// the interaction job has an empty name, and the refresh job is not among them.
TEST_F(CKvInetSpyTest, JobListTimerAndThePlainNotice) {
  ports_.installed = false;
  kvtest::WriteCfg("[Miscellaneous]\r\nVersion=321\r\n", Now());
  auto spy = Spy();
  spy->Start();
  std::vector<std::string> names;
  for (auto* j : spy->job_list()) names.push_back(j->name());
  EXPECT_EQ(names, (std::vector<std::string>{"makeupgrade", "", "CheckPControl"}));
  EXPECT_TRUE(timers_.IsRunning(CKvInetSpy::kTimerId));
  // The first tick runs the interaction job: without a sliding window, the plain notice.
  timers_.Advance(2000ms);
  ASSERT_NE(spy->popup(), nullptr);
  EXPECT_TRUE(spy->popup()->isVisible());
  EXPECT_EQ(spy->popup()->behaviour(), kv::CPopupWnd::kTellOwner);
  EXPECT_EQ(spy->interaction_job().next_time, Now() + 43200);
  // It rises, holds, falls and tells the job, which forgets it.
  timers_.Advance(10000ms);
  // PumpUntil waits up to 5 s in real time for the popup to report back and the spy to drop it.
  ASSERT_TRUE(kvtest::PumpUntil([&] { return spy->popup() == nullptr; }, 5s));
  spy->Stop();
  EXPECT_FALSE(timers_.IsRunning(CKvInetSpy::kTimerId));
}

// Timer 2024 is set only for the ticks at which a job may be due: the first tick for the
// interaction job, the fourth for CheckPControl, then nothing before the interaction
// job's next time (an hour at most, as the calendar may move); a change of the store
// brings the parental-control check back at its next try.
TEST_F(CKvInetSpyTest, TheJobsSleepUntilOneMayBeDue) {
  ports_.installed = false;  // the check finds nothing to say
  kvtest::WriteCfg("[Miscellaneous]\r\nVersion=321\r\n", Now());
  auto spy = Spy();
  spy->Start();
  ASSERT_TRUE(spy->watches_store());
  // Only the first tick is armed, after 2000 ms.
  EXPECT_EQ(timers_.DueIn(CKvInetSpy::kTimerId), 2000ms);
  timers_.Advance(2000ms);  // the interaction job
  EXPECT_EQ(spy->interaction_job().next_time, Now() + 43200);
  // The next wake is 6000 ms on, the fourth tick, 8 s after the start, where CheckPControl may be
  // due.
  EXPECT_EQ(timers_.DueIn(CKvInetSpy::kTimerId), 6000ms);
  timers_.Advance(6000ms);  // CheckPControl, at its fourth tick
  EXPECT_EQ(spy->pcontrol_job().count, 0);
  // With ports_.installed false the check said nothing, and no job can be due before the
  // interaction job's next time, so the timer sleeps the longest allowed.
  EXPECT_EQ(timers_.DueIn(CKvInetSpy::kTimerId), CKvInetSpy::kLongestSleep);
  // An hour later nothing is due yet: the counts went on through the ticks not taken.
  timers_.Advance(CKvInetSpy::kLongestSleep);
  EXPECT_EQ(timers_.DueIn(CKvInetSpy::kTimerId), CKvInetSpy::kLongestSleep);
  EXPECT_EQ(spy->pcontrol_job().count, 0);  // 1800 ticks: its tries fell on the hour

  // A write to the store: the check runs again at its next try, and warns now.
  ports_.installed = true;
  // The prompt list answers the "pcontrol-corrupted" prompt with ok and records what was shown.
  kvtest::ListedPrompts prompts("pcontrol-corrupted ok\n");
  {
    kv::CUiRegistry key(0);
    ASSERT_TRUE(key.Open(CKvInetSpy::KeyPath(), true));
    key.SetString("SpyTestChange", "1");
  }
  // The store change reaches the spy through the event loop, so the test pumps until the timer is
  // set for a shorter sleep.
  ASSERT_TRUE(kvtest::PumpUntil([&] { return timers_.DueIn(CKvInetSpy::kTimerId) < CKvInetSpy::kLongestSleep; }, 5s));
  // At most four ticks until CheckPControl runs again.
  EXPECT_LE(timers_.DueIn(CKvInetSpy::kTimerId), 8000ms);
  timers_.Advance(8000ms);
  EXPECT_EQ(prompts.shown.size(), 1u);
  spy->Stop();
  EXPECT_FALSE(timers_.IsRunning(CKvInetSpy::kTimerId));
}

// The test starts a second copy of itself as a child that shares the parent's KV_ROOT, and so its
// machine-wide upgrade mutex. The child holds the mutex while the parent checks its own spy, then
// releases it by exiting.
TEST_F(CKvInetSpyTest, OnlyTheHolderOfTheUpgradeMutexOffersTheUpgrade) {
  const fs::path flag = root_.path() / "child-holds";
  if (kvtest::IsChild()) {
    setenv("KV_ROOT", std::getenv("KVTEST_PARENT_ROOT"), 1);  // the parent's machine-wide objects
    auto spy = Spy(true);
    spy->Start();
    // Three jobs means this instance kept the upgrade job and so holds the mutex.
    const bool offers = spy->job_list().size() == 3;
    { std::ofstream(std::string(std::getenv("KVTEST_FLAG"))) << (offers ? "offers" : "does not offer"); }
    kvtest::WaitUntil([] { return fs::exists(std::string(std::getenv("KVTEST_FLAG")) + ".done"); }, 20s);
    spy->Stop();
    // std::_Exit ends the child at once, with no destructors and no atexit handlers, and its
    // status carries the answer.
    std::_Exit(offers ? 0 : 1);
  }
  const int pid = kvtest::SpawnSelf("CKvInetSpyTest.OnlyTheHolderOfTheUpgradeMutexOffersTheUpgrade",
                                    {{"KVTEST_PARENT_ROOT", root_.str()}, {"KVTEST_FLAG", flag.string()}});
  // The flag file is written by the child once its spy has started.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return fs::exists(flag) && fs::file_size(flag) > 0; }, 20s));
  EXPECT_EQ(kvtest::ReadFile(flag), "offers");
  {
    auto spy = Spy(true);
    spy->Start();
    // While the child lives, the parent's spy drops the upgrade job and only the interaction job,
    // with its empty name, leads the list.
    ASSERT_EQ(spy->job_list().size(), 2u);
    EXPECT_EQ(spy->job_list()[0]->name(), "");
  }
  { std::ofstream(flag.string() + ".done") << "1"; }
  EXPECT_EQ(kvtest::WaitChild(pid, 20s), 0);
  // Once the holder has gone, the next copy offers it.
  auto spy = Spy(true);
  spy->Start();
  // The child has exited, so this spy takes the mutex and the upgrade job again.
  EXPECT_EQ(spy->job_list().size(), 3u);
}

TEST_F(CKvInetSpyTest, ASignedUpgradeIsDownloadedAndHandedOverAsMinusThirteenHundred) {
  kvtest::TestCa ca;
  ASSERT_TRUE(ca.ok());
  kvtest::UpdateSigner signer;
  ASSERT_TRUE(signer.ok());
  // KV_CA_FILE points at the test CA, which issued the download point's certificate.
  kvtest::ScopedEnv ca_file("KV_CA_FILE", ca.ca());
  kvtest::DownloadPoint point(ca.cert(), ca.key());
  ASSERT_TRUE(point.ok());
  point.Put("update.exe", std::string(300000, 'p'));
  point.Put("update.exe.sig", signer.Sign(std::string(300000, 'p')));
  kvtest::WriteCfg("[Miscellaneous]\r\nVersion=322\r\nAllowUpgrade=1\r\nVersionUpgrade=" + point.Url("/update.exe") + "\r\n",
                   Now());
  // A reminder 10 s in the past is read back at Start and does not hold the offer back.
  SetRegistryTime("URemain", Now() - 10);
  auto spy = Spy();
  spy->Start();
  EXPECT_EQ(spy->upgrade_job().reminder, Now() - 10);
  // Count 299 makes the OnTimer tick the 300th, at which the upgrade is due.
  spy->upgrade_job().count = 299;
  spy->OnTimer();
  ASSERT_TRUE(kvtest::PumpUntil([&] { return spy->upgrade_dialog() != nullptr; }, 5s));
  kv::CUpgradeDlg* dlg = spy->upgrade_dialog();
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_TRUE(spy->upgrade_job().running);
  dlg->OnYes();
  // Yes shows a waiting text and disables the button while the download runs in the background.
  EXPECT_EQ(dlg->text()->text().toStdString(), "Please wait...");
  EXPECT_FALSE(dlg->yes_button()->isEnabled());
  ASSERT_TRUE(kvtest::PumpUntil([&] { return HelperGot(CKvInetSpy::kRunUpdateCode); }, 20s));
  EXPECT_EQ(spy->upgrade_dialog(), nullptr);
  EXPECT_TRUE(spy->download_finished());
  // A finished hand-over deletes the stored reminder.
  EXPECT_EQ(RegistryTime("URemain"), std::nullopt);
  EXPECT_EQ(spy->job_list().size(), 2u);  // the upgrade job has left the list
  EXPECT_EQ(kv::DownloadedUpdate::TakeChecked(), kv::DownloadedUpdate::DefaultPath());
}

TEST_F(CKvInetSpyTest, AnUnsignedForgedOrOldUpgradeIsRefusedWithAMessage) {
  kvtest::TestCa ca;
  ASSERT_TRUE(ca.ok());
  // A signer that is not the product's key.
  kvtest::UpdateSigner stranger(false);
  kvtest::UpdateSigner signer;
  ASSERT_TRUE(stranger.ok() && signer.ok());
  kvtest::ScopedEnv ca_file("KV_CA_FILE", ca.ca());
  kvtest::DownloadPoint point(ca.cert(), ca.key());
  ASSERT_TRUE(point.ok());
  // The payload is a script that leaves UPDATE-RAN behind if it is ever run, which is checked
  // below.
  const std::string program = "#!/bin/sh\ntouch '" + (kv::DataFolder() / "UPDATE-RAN").string() + "'\n";
  point.Put("update.exe", program);
  kvtest::WriteCfg("[Miscellaneous]\r\nVersion=322\r\nAllowUpgrade=1\r\nVersionUpgrade=" + point.Url("/update.exe") + "\r\n",
                   Now());
  struct Case {
    const char* name;
    std::string signature;  // empty: none
    const char* prompt;
    const char* says;
  };
  const Case cases[] = {
      {"no signature", "", CKvInetSpy::kUnsignedUpdatePrompt, "not signed"},
      {"signed by another key", stranger.Sign(program), CKvInetSpy::kUnsignedUpdatePrompt, "not signed"},
      // The product's own signature, of the version installed now: offered again, it is
      // refused all the same.
      {"an old version", signer.Sign(program, "3.21"), CKvInetSpy::kOldUpdatePrompt,
       "is not newer than this version (3.21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the signature file, or leaves none for the unsigned case.
    fs::remove(point.Root() / "update.exe.sig");
    if (!c.signature.empty()) point.Put("update.exe.sig", c.signature);
    kvtest::ListedPrompts prompts((std::string(c.prompt) + " ok\n").c_str());
    auto spy = Spy();
    spy->Start();
    // kShowUpgrade opens the dialog at once, without the due rules.
    spy->OnCommand(CKvInetSpy::kShowUpgrade, 0);
    ASSERT_NE(spy->upgrade_dialog(), nullptr);
    // running is set by hand so the test can see that a refusal clears it.
    spy->upgrade_job().running = true;
    spy->upgrade_dialog()->OnYes();
    ASSERT_TRUE(kvtest::PumpUntil([&] { return spy->upgrade_dialog() == nullptr; }, 20s));
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].id, c.prompt);
    EXPECT_NE(prompts.shown[0].text.find(c.says), std::string::npos) << prompts.shown[0].text;
    // A refusal leaves no file, no checked update, no code to the helper and no trace of the
    // payload having run.
    EXPECT_FALSE(spy->upgrade_job().running);
    EXPECT_FALSE(spy->download_finished());
    EXPECT_FALSE(fs::exists(kv::DownloadedUpdate::DefaultPath()));
    EXPECT_EQ(kv::DownloadedUpdate::TakeChecked(), std::nullopt);
    EXPECT_FALSE(HelperGot(CKvInetSpy::kRunUpdateCode));
    EXPECT_FALSE(fs::exists(kv::DataFolder() / "UPDATE-RAN"));
  }
  // The log says once for each what was refused and why.
  const std::string log = kvtest::ReadFileText(kv::UiLogFile());
  // Each reason is counted over the whole log, so a reason written twice by any case fails.
  for (const char* why : {"update refused and deleted: no signature file came with it",
                          "update refused and deleted: its signature is not the product's",
                          "update refused and deleted: its version 3.21 is not newer than this program's 3.21"}) {
    size_t n = 0;
    for (size_t at = 0; (at = log.find(why, at)) != std::string::npos; ++at) ++n;
    EXPECT_EQ(n, 1u) << why << "\n" << log;
  }
}

TEST_F(CKvInetSpyTest, ReminderAndAnEmptyUpgradeAddress) {
  kvtest::WriteCfg("[Miscellaneous]\r\nVersion=322\r\nAllowUpgrade=1\r\n", Now());
  auto spy = Spy();
  spy->Start();
  const int64_t opened = Now();
  spy->OnCommand(CKvInetSpy::kShowUpgrade, 0);
  ASSERT_NE(spy->upgrade_dialog(), nullptr);
  EXPECT_EQ(spy->upgrade_opened_time(), opened);
  spy->upgrade_job().running = true;

  // "Yes" without an address: the offer ends as a failure instead of waiting forever.
  spy->upgrade_dialog()->OnYes();
  ASSERT_TRUE(kvtest::PumpUntil([&] { return spy->upgrade_dialog() == nullptr; }, 5s));
  EXPECT_FALSE(spy->upgrade_job().running);
  EXPECT_FALSE(fs::exists(kv::DownloadedUpdate::DefaultPath()));

  // "1 week", chosen some time after the dialog opened.
  spy->OnCommand(CKvInetSpy::kShowUpgrade, 0);
  const int64_t opened2 = Now();
  clock_.Advance(90 * 1000);
  // Index 3 is "1 week".
  spy->upgrade_dialog()->combo()->setCurrentIndex(3);
  spy->upgrade_dialog()->OnNo();
  ASSERT_TRUE(kvtest::PumpUntil([&] { return spy->upgrade_dialog() == nullptr; }, 5s));
  // The week, 604800 s, is counted from when the dialog opened, not from the choice made 90 s
  // later.
  EXPECT_EQ(RegistryTime("URemain"), opened2 + 604800);
  EXPECT_EQ(spy->upgrade_job().reminder, opened2 + 604800);
  // Not offered again before then.
  clock_.SetCalendarMs((opened2 + 604799) * 1000);
  // Count 299 makes this IsDue call the 300th tick, so only the reminder decides: one second early
  // is not due, the exact second is.
  spy->upgrade_job().count = 299;
  EXPECT_FALSE(spy->upgrade_job().IsDue());
  clock_.SetCalendarMs((opened2 + 604800) * 1000);
  spy->upgrade_job().count = 299;
  EXPECT_TRUE(spy->upgrade_job().IsDue());
  // A new copy reads the reminder back.
  spy->Stop();
  auto again = Spy();
  again->Start();
  EXPECT_EQ(again->upgrade_job().reminder, opened2 + 604800);
  // Index 6 of the reminder list gives 91 days and index 9 gives 1.
  EXPECT_EQ(kv::CUpgradeDlg::ReminderDays(6), 91);
  EXPECT_EQ(kv::CUpgradeDlg::ReminderDays(9), 1);
}

TEST_F(CKvInetSpyTest, RefreshOnDemandSchedulesByItsResult) {
  kvtest::DownloadPoint point;
  ASSERT_TRUE(point.ok());
  // KV_CONFIG_URL points the refresh at the local download point, and Script sets its reply for
  // the next request.
  kvtest::ScopedEnv url("KV_CONFIG_URL", point.Url("/cfg.html"));
  const std::string fresh = "[Miscellaneous]\r\nRefreshTimeout=5\r\n[modules]\r\nInteraction=0\r\n";
  point.Put("cfg.html", fresh);
  const int64_t stamp = Now() - 100;
  kvtest::WriteCfg("[Miscellaneous]\r\nRefreshTimeout=5\r\n", stamp);
  auto spy = Spy();
  spy->Start();
  auto refresh = [&](const char* mode) {
    point.Script(std::string("{\"/cfg.html\": [\"") + mode + "\"]}");
    spy->refresh_job().scheduled = false;
    // The refresh runs in the background: running is set at once, and scheduled is set only when
    // it ends.
    spy->OnCommand(CKvInetSpy::kRefreshNow, 0);
    EXPECT_TRUE(spy->refresh_job().running);
    EXPECT_TRUE(kvtest::PumpUntil([&] { return spy->refresh_job().scheduled; }, 20s));
    EXPECT_FALSE(spy->refresh_job().running);
  };
  refresh("404");  // stamp + RefreshTimeout hours
  // After a failed download with a profile present, the next try is the profile's RefreshTimeout
  // hours after its stamp: stamp + 5 * 3600.
  EXPECT_EQ(spy->refresh_job().next_time, stamp + 5 * 3600);
  EXPECT_FALSE(HelperGot(CKvInetSpy::kProfileChangedCode));
  fs::remove(kv::DataFolder() / "Cfg.cfg");
  // With no profile, a failure retries an hour from now.
  refresh("500");  // no profile: an hour
  EXPECT_EQ(spy->refresh_job().next_time, Now() + 3600);
  refresh("ok");
  // A success schedules 12 h ahead and tells the helper that the profile changed.
  EXPECT_EQ(spy->refresh_job().next_time, Now() + 43200);
  EXPECT_TRUE(kvtest::PumpUntil([&] { return HelperGot(CKvInetSpy::kProfileChangedCode); }, 5s));
  EXPECT_EQ(spy->profile().GetRefreshTimeout(), 5);
  // The application's own reload takes the success branch without a download.
  helper_codes_.clear();
  spy->refresh_job().scheduled = false;
  spy->OnProfileReloaded();
  ASSERT_TRUE(kvtest::PumpUntil([&] { return spy->refresh_job().scheduled; }, 5s));
  EXPECT_TRUE(kvtest::PumpUntil([&] { return HelperGot(CKvInetSpy::kProfileChangedCode); }, 5s));
  // The reload added no request, so there are three: 404, 500 and ok.
  EXPECT_EQ(point.Requests().size(), 3u);
}

// DFrequency is in days: shown 2 days ago with DFrequency 3 gives no dialog, 3 days ago gives one.
// DFrequency 0 gives none, a missing DialogURL leaves only the sliding window, and Interaction=0
// turns both off.
TEST_F(CKvInetSpyTest, InteractionFlagsFollowDFrequencyAndDShow) {
  struct Case {
    const char* name;
    std::string interaction;  // lines of [Interaction]
    const char* module;
    std::optional<int64_t> dshow_age;
    bool dialog;
    bool sliding;
  };
  const Case cases[] = {
      {"never shown", "DialogURL=https://d/\r\nDFrequency=3\r\n", "1", std::nullopt, true, false},
      {"shown 2 days ago", "DialogURL=https://d/\r\nDFrequency=3\r\n", "1", 2 * kDay, false, false},
      {"shown 3 days ago", "DialogURL=https://d/\r\nDFrequency=3\r\n", "1", 3 * kDay, true, false},
      {"DFrequency 0", "DialogURL=https://d/\r\nDFrequency=0\r\n", "1", std::nullopt, false, false},
      {"no DialogURL", "DFrequency=3\r\nSlidingWindowURL=https://s/\r\n", "1", std::nullopt, false, true},
      {"module off", "DialogURL=https://d/\r\nDFrequency=3\r\nSlidingWindowURL=https://s/\r\n", "0", std::nullopt,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::WriteCfg(std::string("[modules]\r\nInteraction=") + c.module + "\r\n[Interaction]\r\n" + c.interaction, Now());
    {
      kv::CUiRegistry key(0);
      // DShow is deleted in every case so an earlier case's time cannot leak in.
      if (key.Open(CKvInetSpy::KeyPath(), false)) key.DeleteValue("DShow");
    }
    if (c.dshow_age) SetRegistryTime("DShow", Now() - *c.dshow_age);
    auto spy = Spy();
    spy->Start();
    EXPECT_EQ(spy->dialog_flag(), c.dialog);
    EXPECT_EQ(spy->sliding_window_flag(), c.sliding);
  }
}

TEST_F(CKvInetSpyTest, SlidingWindowSizesAndAddresses) {
  kvtest::WriteCfg(
      "[modules]\r\nInteraction=1\r\n[Interaction]\r\nSlidingWindowURL=http://s/?u=%s\r\nSWWidth=0\r\nSWHeight=0\r\n", Now());
  auto spy = Spy();
  spy->Start();
  spy->RunInteraction();
  ASSERT_NE(spy->popup(), nullptr);
  const QRect desk = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(spy->popup()->width(), 150);
  EXPECT_EQ(spy->popup()->target_height(), 150);
  EXPECT_EQ(spy->popup()->behaviour(), kv::CPopupWnd::kTellOwner);
  // The window sits 5 px from the right and 40 px from the bottom of the screen's available area.
  EXPECT_EQ(spy->popup()->geometry().right() + 1, desk.x() + desk.width() - 5);
  EXPECT_EQ(spy->popup()->geometry().bottom() + 1, desk.y() + desk.height() - 40);
  EXPECT_FALSE(spy->popup()->isVisible());  // until its page has loaded
  struct Case {
    const char* url;
    const char* user;
    const char* want;
  };
  const Case cases[] = {{"https://x/?u=%s", "abc", "https://x/?u=abc"},
                        {"HTTPS://x/%s/%s", "a", "HTTPS://x/a/a"},
                        {"http://x/?u=%s", "abc", "http://x/?u=removed"},
                        {"https://x/?u=%d", "abc", "https://x/?u=%d"}};
  for (const auto& c : cases) EXPECT_EQ(CKvInetSpy::FillAddress(c.url, c.user), c.want) << c.url;
}

TEST_F(CKvInetSpyTest, CorruptedParentalControlStoreWarnsOnce) {
  // A manual-reset event created unsignalled; the spy signals it when it reports a corrupted
  // store.
  auto event = kv::NamedEvent::Create("KelvarionParametersChanged", kv::NamedEvent::ResetMode::kManual, false);
  ASSERT_TRUE(event);
  auto spy = Spy();
  spy->Start();
  {
    ports_.installed = false;  // not installed: nothing, and the check stays
    kvtest::ListedPrompts prompts("");
    // When the control is not installed, the check reports nothing and signals nothing.
    EXPECT_FALSE(spy->CheckPControl());
    EXPECT_EQ(event->Wait(0ms), kv::ObjectWaitResult::kTimedOut);
  }
  ports_.installed = true;
  kvtest::ListedPrompts prompts("pcontrol-corrupted ok\n");
  for (int i = 0; i < 20; ++i) {
    // Count 3 makes the next IsDue the fourth tick, so each pass gives the check a try; twenty
    // tries still show one warning.
    spy->pcontrol_job().count = 3;
    if (spy->pcontrol_job().IsDue()) spy->pcontrol_job().Run();
  }
  ASSERT_EQ(prompts.shown.size(), 1u);
  EXPECT_EQ(prompts.shown[0].text,
            std::string("Warning! Parental Control settings corrupted. Please re-install ") + kv::GetBrand().GetProductName());
  EXPECT_EQ(prompts.shown[0].caption, "accelerator");
  EXPECT_NE(prompts.shown[0].style & kv::kMbSystemModal, 0u);
  EXPECT_EQ(event->Wait(0ms), kv::ObjectWaitResult::kSignaled);
}

}  // namespace
