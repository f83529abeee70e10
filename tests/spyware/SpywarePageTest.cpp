// The scanner page's logic and dialogs offscreen: the report and removal presenters as
// tables, the widgets over them, the page's scans and dialogs, the periodic scan, and
// the kill list written by another process as the provider writes it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "KvUi/settings/sheet/CKvrlnProperties.h"
#include "KvUi/shell/PromptService.h"
#include "KvUi/shell/ResourceStrings.h"
#include "KvUi/spyware/CScanDialogs.h"
#include "KvUi/spyware/CSpywarePage.h"
#include "KvUi/spyware/CSpywareScanner.h"
#include "KvUi/spyware/KillList.h"
#include "Kvlsp/provider/CFwlRule.h"
#include "common/CUiRegistry.h"
#include "common/SwapNibbles.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::CScanEntry;
using kv::CScanEntryList;

// One QApplication serves every test in the process. The offscreen platform is set before it is
// built, and argc and argv are static because QApplication keeps references to them.
QApplication& Qt() {
  static int argc = 1;
  static char name[] = "SpywarePageTest";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Answers boxes from a table (one answer per prompt id, "Yes" when unlisted) and
// records every box asked.
class TablePrompts : public kv::PromptService {
 public:
  // Installs this service and keeps the one it replaced. The destructor puts that one back, so
  // answers apply only while the object lives.
  TablePrompts() { old_ = kv::InstallPromptService(this); }
  ~TablePrompts() override { kv::InstallPromptService(old_); }
  // Records the id and text of each box before answering, so tests can check both what was asked
  // and what it said.
  kv::PromptAnswer Ask(const kv::Prompt& prompt) override {
    asked.push_back(prompt.id);
    texts.push_back(prompt.text);
    auto it = answers.find(prompt.id);
    return it == answers.end() ? kv::PromptAnswer::kYes : it->second;
  }
  std::map<std::string, kv::PromptAnswer> answers;
  std::vector<std::string> asked;
  std::vector<std::string> texts;

 private:
  kv::PromptService* old_ = nullptr;
};

// A machine-wide process entry named "Spy", read by kPath syntax.
CScanEntry Process(const std::string& path) {
  CScanEntry e;
  e.name = "Spy";
  e.machineWide = true;
  e.command = path;
  return e;
}

// Distinct paths spy0, spy1 and so on, so tests can tell which entry is left after a removal.
CScanEntryList Entries(int n) {
  CScanEntryList list;
  for (int i = 0; i < n; ++i) list.Add(Process("/home/u/spy" + std::to_string(i)));
  return list;
}

TEST(ScanReportTest, CountsAndVerdict) {
  // Eight counts whose last is 0; the ids run 1197 to 1203 and then 1205, because 1204 is the
  // verdict label.
  kv::ScanCounts counts{1, 2, 3, 4, 5, 6, 7, 0};
  kv::ScanReportPresenter clean(counts);
  EXPECT_EQ(clean.VerdictText(), "No spyware detected!");
  EXPECT_EQ(clean.VerdictColor(), 0x008C00u);
  auto fields = clean.Fields();
  ASSERT_EQ(fields.size(), 8u);
  EXPECT_EQ(fields[0], (std::pair<int, std::string>{1197, "1"}));
  EXPECT_EQ(fields[6], (std::pair<int, std::string>{1203, "7"}));
  EXPECT_EQ(fields[7], (std::pair<int, std::string>{1205, "0"}));
  // Each count is named in this system's words: autostart entries, not Windows places.
  for (const auto& [id, value] : fields) {
    SCOPED_TRACE(id);
    const std::string label = kv::ScanReportPresenter::FieldLabel(id);
    EXPECT_FALSE(label.empty());
    for (const char* windows : {"Windows", "Winsock", "Start-up folder", "helper object"})
      EXPECT_EQ(label.find(windows), std::string::npos) << label;
  }
  EXPECT_EQ(kv::ScanReportPresenter::FieldLabel(1197), "Autostart entries:");
  // A spyware count above zero turns the verdict to the warning in red.
  counts[kv::kCountSpyware] = 2;
  kv::ScanReportPresenter found(counts);
  EXPECT_EQ(found.VerdictText(), "Warning! Spyware detected!");
  EXPECT_EQ(found.VerdictColor(), 0xFF0000u);

  // On screen the verdict is drawn in its colour.
  Qt();
  // Counts strongly red pixels when spyware was found and strongly green ones otherwise (0x008C00
  // has green 140 and no red or blue). More than five is taken as drawn in its colour.
  for (const auto* report : {&clean, &found}) {
    kv::CScanReportDlg dialog(*report);
    dialog.show();
    auto* verdict = dialog.findChild<QLabel*>("c1204");
    ASSERT_TRUE(verdict);
    QImage image = verdict->grab().toImage();
    int coloured = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        QColor c = image.pixelColor(x, y);
        if (report->SpywareFound() ? (c.red() > 200 && c.green() < 60 && c.blue() < 60)
                                   : (c.green() > 100 && c.red() < 40 && c.blue() < 40))
          ++coloured;
      }
    EXPECT_GT(coloured, 5) << report->VerdictText();
    // c1201 is the fifth field (1197 is the first), and the fifth count is 5.
    EXPECT_EQ(dialog.findChild<QLabel*>("c1201")->text(), "5");
    auto* form = dialog.findChild<QFormLayout*>();
    ASSERT_TRUE(form);
    // The first form row's label is the autostart count, so the counts are laid out in field
    // order.
    auto* first = qobject_cast<QLabel*>(form->itemAt(0, QFormLayout::LabelRole)->widget());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text(), "Autostart entries:");
  }
}

// The remover works over the test's data folder. Browser() returns a closure that reads browser_
// when called, so a case can set browser_ after the presenter is built.
class ScanRemoveTest : public ::testing::Test {
 protected:
  kvtest::KvRootScope root_;
  kv::CSpywareRemover remover_{kv::DataFolder()};
  TablePrompts prompts_;
  bool browser_ = false;
  std::function<bool()> Browser() {
    return [this] { return browser_; };
  }
};

// The table shows the rules. Spyware and restore rows start ticked, other entries unticked. The
// action is disabled only with no rows. The complete box is hidden for other entries and for
// restore, and is disabled without full rights or without rows. The rights warning shows only for
// spyware without full rights.
TEST_F(ScanRemoveTest, RowsTicksAndControls) {
  struct Case {
    const char* name;
    int rows;
    bool spyware, fullRights, restore;
    bool ticked, actionEnabled, completeVisible, completeEnabled, rightsWarning;
    const char* empty;
    const char* action;
  } cases[] = {
      {"spyware", 2, true, true, false, true, true, true, true, false, "No spyware found.", "Remove"},
      {"spyware without rights", 2, true, false, false, true, true, true, false, true, "No spyware found.", "Remove"},
      {"nothing found", 0, true, true, false, false, false, true, false, false, "No spyware found.", "Remove"},
      {"other entries", 2, false, true, false, false, true, false, true, false, "No other software found.", "Remove"},
      {"restore", 1, true, true, true, true, true, false, true, false, "No spyware found.", "Restore"},
  };
  Qt();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv::ScanRemovePresenter p(remover_, Entries(c.rows), c.spyware, c.fullRights, c.restore, Browser());
    EXPECT_EQ(p.HasRows(), c.rows > 0);
    for (int i = 0; i < c.rows; ++i) EXPECT_EQ(p.IsChecked(i), c.ticked);
    EXPECT_EQ(p.ActionEnabled(), c.actionEnabled);
    EXPECT_EQ(p.CompleteVisible(), c.completeVisible);
    EXPECT_EQ(p.CompleteEnabled(), c.completeEnabled);
    EXPECT_EQ(p.ShowsRightsWarning(), c.rightsWarning);
    EXPECT_EQ(p.EmptyText(), c.empty);
    EXPECT_EQ(p.ActionText(), c.action);
    // The dialog shows the same.
    kv::CScanRemoveDlg dialog(p);
    auto* list = dialog.findChild<QTreeWidget*>("c1000");
    ASSERT_TRUE(list);
    // An empty list still shows one row, which carries the empty text in column 2.
    ASSERT_EQ(list->topLevelItemCount(), std::max(c.rows, 1));
    if (c.rows == 0) {
      EXPECT_EQ(list->topLevelItem(0)->text(2).toStdString(), c.empty);
    } else {
      EXPECT_EQ(list->topLevelItem(0)->checkState(0) == Qt::Checked, c.ticked);
      // Column 1 is the type name (type 0 is "Application") and column 3 says "All Users" for a
      // machine-wide entry.
      EXPECT_EQ(list->topLevelItem(0)->text(1).toStdString(), "Application");
      EXPECT_EQ(list->topLevelItem(0)->text(3).toStdString(), "All Users");
    }
    EXPECT_EQ(dialog.findChild<QPushButton*>("c1002")->isEnabled(), c.actionEnabled);
    EXPECT_EQ(dialog.findChild<QCheckBox*>("c1192")->isEnabled(), c.completeEnabled);
    EXPECT_EQ(!dialog.findChild<QCheckBox*>("c1192")->isHidden(), c.completeVisible);
    EXPECT_EQ(!dialog.findChild<QLabel*>("rightsWarning")->isHidden(), c.rightsWarning);
  }
}

// The user's size of "Scan And Remove" comes back the next time it opens.
TEST_F(ScanRemoveTest, TheDialogKeepsTheUsersSize) {
  Qt();
  kv::ScanRemovePresenter p(remover_, Entries(2), true, true, false, Browser());
  QSize first;
  {
    kv::CScanRemoveDlg dialog(p);
    dialog.show();
    first = dialog.size();
    dialog.resize(first + QSize(120, 90));
    dialog.accept();
  }
  kv::CScanRemoveDlg again(p);
  again.show();
  EXPECT_EQ(again.size(), first + QSize(120, 90));
  // The first size becomes the minimum, so the stored size can only be at least that.
  EXPECT_EQ(again.minimumSize(), first) << "never smaller than its first size";
  kv::CUiRegistry key(2);
  // The size is kept under the product's c0 key.
  EXPECT_TRUE(key.Open(std::string("SOFTWARE\\") + kv::ProductId() + "\\c0", false));
}

// Removing asks only what stops it (a browser that runs, entries that may be needed);
// nothing on Linux needs a restart afterwards, so none is asked for.
TEST_F(ScanRemoveTest, RemoveAsksOnlyWhatStopsIt) {
  Qt();
  struct Case {
    const char* name;
    bool spyware;
    bool browser;
    std::map<std::string, kv::PromptAnswer> answers;
    std::vector<std::string> asked;
    bool removed;
  } cases[] = {
      {"spyware", true, false, {}, {}, true},
      {"browser open, go on", true, true, {}, {"136"}, true},
      {"browser open, stop", true, true, {{"136", kv::PromptAnswer::kNo}}, {"136"}, false},
      {"other entries declined", false, false, {{"143", kv::PromptAnswer::kNo}}, {"143"}, false},
      {"other entries", false, false, {}, {"143"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting the list file first makes HasRemovedList reflect only this case.
    fs::remove(remover_.ListFile(c.spyware));
    prompts_.asked.clear();
    prompts_.answers = c.answers;
    browser_ = c.browser;
    kv::ScanRemovePresenter p(remover_, Entries(3), c.spyware, true, false, Browser());
    // Entries 0 and 2 are ticked, so a removal leaves only spy1.
    for (int i = 0; i < 3; ++i) p.SetChecked(i, i != 1);
    p.OnAction();
    // 136 asks about a running browser and 143 about removing entries that are not spyware; a No
    // to either stops the removal.
    EXPECT_EQ(prompts_.asked, c.asked);
    EXPECT_EQ(remover_.HasRemovedList(c.spyware), c.removed);
    // What is left: the unticked entry, after a removal; all three when it stopped.
    ASSERT_EQ(p.Entries().Size(), c.removed ? 1u : 3u);
    if (c.removed) {
      EXPECT_EQ(p.Entries()[0].command, "/home/u/spy1");
    }
  }
  // Nothing ticked: message 117 and nothing else.
  prompts_.asked.clear();
  // Other entries start unticked, so the action asks only 117 and not 143.
  kv::ScanRemovePresenter none(remover_, Entries(2), false, true, false, Browser());
  none.OnAction();
  EXPECT_EQ(prompts_.asked, (std::vector<std::string>{"117"}));
  // Restore keeps the unticked entries in the list.
  CScanEntryList removed;
  // The "other entries" case removed two entries, and they are in the non-spyware list.
  remover_.ReadRemovedList(false, removed);
  ASSERT_EQ(removed.Size(), 2u);
  kv::ScanRemovePresenter restore(remover_, removed, false, true, true, Browser());
  // For other entries the restore list also starts unticked, unlike the spyware restore row in the
  // table above.
  EXPECT_FALSE(restore.IsChecked(0));
  restore.SetChecked(1, true);
  restore.OnAction();
  EXPECT_EQ(restore.Entries().Size(), 1u);
  CScanEntryList left;
  remover_.ReadRemovedList(false, left);
  // The list file keeps the entry that was not restored, so it stays offered for undo.
  EXPECT_EQ(left.Size(), 1u);
}

// A remover whose registry store refuses changes of machine-wide entries, as the
// machine hive refuses a desktop user.
class MachineLockedRemover : public kv::CSpywareRemover {
 public:
  using CSpywareRemover::CSpywareRemover;

 protected:
  // Fails the registry step for every machine-wide entry and passes the rest to the real remover.
  std::error_code RegistryStep(const CScanEntry& entry, bool restore) override {
    if (entry.machineWide) return std::make_error_code(std::errc::permission_denied);
    return CSpywareRemover::RegistryStep(entry, restore);
  }
};

// One box, kRemovalFailedPrompt, names only the failed path. The failed entry stays listed,
// flagged kRegistryFailed, ahead of the unticked one, while the entry that was removed is gone.
TEST_F(ScanRemoveTest, AFailedRemovalIsShownAsFailedAndStaysListed) {
  Qt();
  MachineLockedRemover remover(kv::DataFolder());
  CScanEntryList entries;
  for (bool machine : {true, false}) {
    CScanEntry e = Process(std::string("/home/u/") + (machine ? "machine-spy" : "user-spy"));
    e.machineWide = machine;
    e.registryName = machine ? "MachineSpy" : "UserSpy";
    entries.Add(e);
  }
  entries.Add(Process("/home/u/unticked"));
  kv::ScanRemovePresenter p(remover, entries, true, true, false, Browser());
  // Spyware entries start ticked, so unticking the third leaves the two test entries to remove.
  p.SetChecked(2, false);
  p.OnAction();
  ASSERT_EQ(prompts_.asked, (std::vector<std::string>{kv::ScanRemovePresenter::kRemovalFailedPrompt}));
  EXPECT_NE(prompts_.texts[0].find("/home/u/machine-spy"), std::string::npos) << prompts_.texts[0];
  EXPECT_EQ(prompts_.texts[0].find("user-spy"), std::string::npos) << prompts_.texts[0];
  // The failed entry is listed again with what was not ticked; the removed one is gone.
  ASSERT_EQ(p.Entries().Size(), 2u);
  EXPECT_EQ(p.Entries()[0].command, "/home/u/machine-spy");
  EXPECT_TRUE(p.Entries()[0].status & kv::CSpywareRemover::kRegistryFailed);
  EXPECT_EQ(p.Entries()[1].command, "/home/u/unticked");
}

// Removing deletes the autostart file. When the user then writes a new file at that path,
// restoring keeps the user's file, says so with kRestoreKeptPrompt naming the path, and leaves the
// entry in the removed list.
TEST_F(ScanRemoveTest, AnUndoThatKeepsTheUsersNewFileSaysSo) {
  Qt();
  kvtest::TempDir home("undo");
  const fs::path desktop = home.path() / "autostart" / "spy.desktop";
  fs::create_directories(desktop.parent_path());
  std::ofstream(desktop) << "[Desktop Entry]\nExec=/home/u/spy\n";
  CScanEntry e = Process("/home/u/spy");
  e.machineWide = false;
  e.shortcutPath = desktop.string();
  CScanEntryList entries;
  entries.Add(e);
  kv::ScanRemovePresenter remove(remover_, entries, true, true, false, Browser());
  remove.OnAction();
  ASSERT_FALSE(fs::exists(desktop));
  std::ofstream(desktop) << "the user's own";
  CScanEntryList removed;
  remover_.ReadRemovedList(true, removed);
  ASSERT_EQ(removed.Size(), 1u);
  prompts_.asked.clear();
  prompts_.texts.clear();
  kv::ScanRemovePresenter restore(remover_, removed, true, true, true, Browser());
  restore.OnAction();
  ASSERT_EQ(prompts_.asked, (std::vector<std::string>{kv::ScanRemovePresenter::kRestoreKeptPrompt}));
  EXPECT_NE(prompts_.texts[0].find(desktop.string()), std::string::npos) << prompts_.texts[0];
  std::ifstream in(desktop);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's own");
  // Still offered for a later undo.
  CScanEntryList left;
  remover_.ReadRemovedList(true, left);
  EXPECT_EQ(left.Size(), 1u);
}

// Dialogs that record what they were asked to show, and on which thread.
class RecordingDialogs : public kv::IScanDialogs {
 public:
  void ShowReport(const kv::ScanReportPresenter& report) override {
    reports.push_back(report.VerdictText());
    // The thread is recorded so tests can check that periodic results reach the user interface
    // thread.
    threads.push_back(QThread::currentThread());
  }
  void RunRemoveDialog(kv::ScanRemovePresenter& p) override {
    lists.push_back(p.Entries().Size());
    for (const auto& row : p.Rows()) paths.push_back(row.path);
    threads.push_back(QThread::currentThread());
    // Presses the action only when asked to, so a test can choose between closing and removing.
    if (answer) p.OnAction();
  }
  std::vector<std::string> reports;
  std::vector<std::string> paths;  // the Path column of every list shown
  std::vector<size_t> lists;
  std::vector<QThread*> threads;
  bool answer = false;
};

class SpywarePageTest : public ::testing::Test {
 protected:
  // HOME and the XDG folders point into the temp tree, so a scan sees only the test's autostart
  // files. The database is written nibble-swapped with one signature, "pagespyagent", and the
  // product starts active.
  void SetUp() override {
    Qt();
    home_env_.emplace("HOME", (sys_.path() / "home").string());
    config_env_.emplace("XDG_CONFIG_HOME", (sys_.path() / "home/.config").string());
    dirs_env_.emplace("XDG_CONFIG_DIRS", (sys_.path() / "xdg").string());
    std::string db = "-version-|1||\r\nPage Spy|pagespyagent||\r\n";
    kv::SwapNibbles(db.data(), db.size());
    std::ofstream(kv::DataFolder() / "db.def", std::ios::binary) << db;
    SetActive(true);
  }
  // The user's state as the model reads it (not installed machine-wide: the state alone).
  void SetActive(bool active) {
    auto key = kv::RegistryKey::Create(kv::RegistryHive::CurrentUser, kv::ProductKeyPath());
    ASSERT_TRUE(key.ok());
    // SetString returns an error value, so false means it was written; the model is then reloaded
    // to see it.
    ASSERT_FALSE(key->SetString("State", active ? "Ok" : "Disabled"));
    (void)model_.LoadFromRegistry();
  }
  std::unique_ptr<kv::CSpywareScanner> Make(std::string commandLine = "", std::chrono::milliseconds minute = 20ms) {
    kv::CSpywareScanner::Options o;
    // The test's second timing value is minute. The shutdown test passes an hour so the scanner
    // sits in a long sleep.
    o.timing = {10ms, minute};
    o.commandLine = std::move(commandLine);
    o.browserRunning = [] { return false; };
    auto s = std::make_unique<kv::CSpywareScanner>(model_, kv::DataFolder(), dialogs_, o);
    kv::ScanSettings& settings = s->Database().Settings();
    // The system-wide scan sources are cleared, so results come only from the temp home.
    settings.crontabFile.clear();
    settings.preloadFile.clear();
    settings.nsswitchFile.clear();
    settings.machineUnitFolders.clear();
    settings.machineEnvironmentFolders.clear();
    return s;
  }
  // The Exec program name "PageSpyAgent" matches the item "pagespyagent" without regard to case.
  // The program file is created so the entry is not reported as missing.
  void PlaceSpy() {
    fs::path dir = sys_.path() / "home/.config/autostart";
    fs::create_directories(dir);
    fs::path program = sys_.path() / "PageSpyAgent";
    std::ofstream(program) << "x";
    std::ofstream(dir / "spy.desktop") << "[Desktop Entry]\nExec=" << program.string() << "\n";
  }
  // Runs the Qt event loop while waiting, because scanner results posted to the user interface
  // thread arrive only through events.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    return kvtest::WaitUntil(
        [&] {
          QCoreApplication::processEvents();
          return done();
        },
        limit);
  }

  kvtest::KvRootScope root_;
  kvtest::TempDir sys_{"spypage"};
  std::optional<kvtest::ScopedEnv> home_env_, config_env_, dirs_env_;
  kv::CModel model_;
  RecordingDialogs dialogs_;
  // Declared last, so it is destroyed first and the earlier prompt service is back before the
  // other members go.
  TablePrompts prompts_;
};

TEST_F(SpywarePageTest, ScanNowShowsTheReportOrTheRemovalDialog) {
  auto scanner = Make();
  scanner->ScanAndShow(true, true, false);
  // With nothing found, only the report is shown.
  EXPECT_EQ(dialogs_.reports, (std::vector<std::string>{"No spyware detected!"}));
  EXPECT_TRUE(dialogs_.lists.empty());
  PlaceSpy();
  dialogs_.answer = true;  // Remove; no restart is asked for
  // With the spy placed, the removal dialog lists its single entry. The removal asks nothing,
  // keeps a removed list, and writes scan.log.
  scanner->ScanAndShow(true, true, true);
  EXPECT_EQ(dialogs_.lists, (std::vector<size_t>{1}));
  EXPECT_TRUE(prompts_.asked.empty());
  EXPECT_TRUE(scanner->HasRemovedList(true));
  EXPECT_TRUE(fs::exists(kv::DataFolder() / "scan.log"));
  // Not enabled: message 137 and no scan.
  SetActive(false);
  // Once the product is disabled, the check fails and tells the user with 137.
  EXPECT_FALSE(scanner->CheckActive());
  EXPECT_EQ(prompts_.asked.back(), "137");
}

// "Scan Now" of the Tools page lists an autostart entry whose program is gone, and says
// so beside its command: it starts nothing, and the user may remove it.
// Without the spyware database the list is still made: the missing database is told,
// and the scan goes on.
TEST_F(SpywarePageTest, AnAutostartEntryWithoutItsProgramIsListedAndSaysWhy) {
  // One desktop entry names a program that does not exist and one names /bin/true. Both are
  // listed, the first with kProgramMissingNote after its whole command. Without the database, 142
  // is asked and the scan still lists both.
  const fs::path dir = sys_.path() / "home/.config/autostart";
  fs::create_directories(dir);
  std::ofstream(dir / "gone.desktop") << "[Desktop Entry]\nExec=" << (sys_.path() / "gone-app").string() << " --tray\n";
  std::ofstream(dir / "tool.desktop") << "[Desktop Entry]\nExec=/bin/true\n";
  const std::string missing = (sys_.path() / "gone-app").string() + " --tray" + kv::ScanRemovePresenter::kProgramMissingNote;
  for (bool database : {true, false}) {
    SCOPED_TRACE(database);
    // The second pass deletes the database, so the scan runs without it.
    if (!database) fs::remove(kv::DataFolder() / "db.def");
    dialogs_.paths.clear();
    prompts_.asked.clear();
    auto scanner = Make();
    scanner->ScanAndShow(true, false, false);
    EXPECT_NE(std::find(dialogs_.paths.begin(), dialogs_.paths.end(), missing), dialogs_.paths.end());
    EXPECT_NE(std::find(dialogs_.paths.begin(), dialogs_.paths.end(), "/bin/true"), dialogs_.paths.end());
    EXPECT_EQ(prompts_.asked, database ? std::vector<std::string>{} : std::vector<std::string>{"142"});
  }
}

TEST_F(SpywarePageTest, PageControlsFollowTheScanner) {
  model_.settings.PeriodicScan = 0;
  model_.settings.FwKill = 1;
  auto scanner = Make();
  kv::CSpywarePage page(*scanner);
  page.Activate();
  // PeriodicScan 0 leaves 1174 unticked and FwKill 1 ticks 1175. With no removed list, 1003 is
  // disabled, and with an empty kill list, 1195 is disabled.
  EXPECT_FALSE(page.Control<QCheckBox>(1174)->isChecked());
  EXPECT_TRUE(page.Control<QCheckBox>(1175)->isChecked());
  EXPECT_FALSE(page.Control<QPushButton>(1003)->isEnabled());
  EXPECT_FALSE(page.Control<QLabel>(1195)->isEnabled());
  // Ticking a box while the product is not enabled: message 137, the box clears.
  SetActive(false);
  page.Control<QCheckBox>(1174)->setChecked(true);
  EXPECT_FALSE(page.Control<QCheckBox>(1174)->isChecked());
  EXPECT_EQ(prompts_.asked.back(), "137");
  SetActive(true);
  page.Control<QCheckBox>(1174)->setChecked(true);
  page.Confirm();
  // Confirming the ticked box sets a 10-minute period and starts the scan thread.
  EXPECT_EQ(model_.settings.PeriodicScan, 10);
  EXPECT_TRUE(scanner->ThreadRunning());
  // Scan Now with spyware and "Undo Last" then enabled.
  PlaceSpy();
  dialogs_.answer = true;
  page.Control<QPushButton>(1001)->click();
  // A scan-and-remove through 1001 leaves a removed list, which enables 1003.
  EXPECT_TRUE(page.Control<QPushButton>(1003)->isEnabled());
}

// The sheet as the program builds it, without a database: the warning comes when the
// Anti Spyware page is shown, once, and never while the page is not part of the sheet.
TEST_F(SpywarePageTest, AMissingDatabaseIsToldOnceWhereThePageIsShown) {
  class Host : public kv::ISheetHost {
   public:
    bool IsFeatureEnabled(std::string_view name) const override { return features.count(std::string(name)) != 0; }
    bool AllowsAdBlocking() const override { return true; }
    // Reports that machine keys cannot be opened.
    bool CanOpenMachineKeys() override { return false; }
    std::vector<kv::TrayMenuItem> BuildMenu() override { return {}; }
    void PostCommand(int) override {}
    void ShowHelp(uint32_t) override {}
    std::set<std::string> features{"Acceleration", "Protection"};
  } host;
  fs::remove(kv::DataFolder() / "db.def");
  auto scanner = Make();
  kv::SheetExtraPages extra;
  extra.antiSpyware = [&](QWidget* parent) { return new kv::CSpywarePage(*scanner, parent); };
  extra.scanner = scanner.get();
  kv::CKvrlnProperties sheet(host, model_, extra);
  // Counts the 142 boxes asked so far.
  auto told = [&] { return std::count(prompts_.asked.begin(), prompts_.asked.end(), "142"); };
  // Without the AntiSpyware feature the page is not in the sheet, so showing the sheet or the
  // Tools page never tells of the missing database.
  for (int i = 0; i < 2; ++i) {
    sheet.Show(kv::SheetShow::kNormal);
    sheet.SetActivePage(kv::kToolsPageId);
    sheet.OnCancel();
  }
  EXPECT_EQ(told(), 0);
  host.features.insert("AntiSpyware");
  // Once the feature is on, the first showing of the page tells once, and later shows do not tell
  // again.
  for (int i = 0; i < 3; ++i) {
    sheet.Show(kv::SheetShow::kNormal);
    EXPECT_EQ(told(), i == 0 ? 0 : 1);  // the page is there but not shown yet
    sheet.SetActivePage(kv::kAntiSpywarePageId);
    EXPECT_EQ(told(), 1);
    sheet.OnCancel();
  }
}

TEST_F(SpywarePageTest, PeriodicScanHandsItsResultToTheUserInterfaceThread) {
  PlaceSpy();
  model_.settings.PeriodicScan = 10;
  auto scanner = Make();
  // A period of 10 set before the scanner is built starts its thread at once.
  ASSERT_TRUE(scanner->ThreadRunning());
  ASSERT_TRUE(Pump([&] { return !dialogs_.lists.empty(); }));
  // The dialog was run on the test's thread, which is the user interface thread.
  EXPECT_EQ(dialogs_.threads.front(), QThread::currentThread());
  // Unticked and applied: the thread ends within one sleep.
  scanner->ApplyOptions({false, false, false});
  EXPECT_TRUE(Pump([&] { return !scanner->ThreadRunning(); }, 2s));
  EXPECT_EQ(model_.settings.PeriodicScan, 0);
}

TEST_F(SpywarePageTest, NoPeriodicScanDuringInstallAndStopIsImmediate) {
  PlaceSpy();
  model_.settings.PeriodicScan = 10;
  {
    // The install command line suppresses periodic scans even though a period is set.
    auto scanner = Make("kvui /RegServer /INSTALL ");
    // The condition is never true, so this only runs events for 200ms.
    Pump([] { return false; }, 200ms);
    EXPECT_EQ(scanner->PeriodicScans(), 0);
    EXPECT_TRUE(dialogs_.lists.empty());
  }
  // Destroyed during a long sleep: returns at once.
  auto scanner = Make("", std::chrono::hours(1));
  ASSERT_TRUE(Pump([&] { return scanner->PeriodicScans() == 1; }));
  auto before = std::chrono::steady_clock::now();
  // Destroying the scanner must wake its hour-long sleep and return within a second.
  scanner.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

// The provider's side, in a process of its own (the KV_ROOT of the test that starts it).
TEST(SpywareKillListWriter, WritesAsTheProviderDoes) {
  // Runs only in the child that the next test starts.
  if (!kvtest::IsChild()) GTEST_SKIP() << "runs as the child of KillListFromTheProviderAndSessionEnd";
  bool ok = kvlsp::CFwlRule::WriteKillListRow("/home/u/bin/PageSpyAgent") &&
            kvlsp::CFwlRule::WriteKillListRow("/opt/other/tool");
  // _exit skips the test framework's teardown in the child; the exit code alone tells the parent
  // the result.
  _exit(ok ? 0 : 1);
}

TEST_F(SpywarePageTest, KillListFromTheProviderAndSessionEnd) {
  // Starts this binary for the writer test only, with the same KV_ROOT so both processes share one
  // kill list, and requires exit code 0 within 30 seconds.
  ASSERT_EQ(kvtest::WaitChild(kvtest::SpawnSelf("SpywareKillListWriter.WritesAsTheProviderDoes",
                                                {{"KV_ROOT", root_.str()}}),
                              30s),
            0);
  auto scanner = Make();
  auto rows = scanner->KillListRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].path, "/home/u/bin/PageSpyAgent");
  // The first row is named from the database by its file name, while the unlisted second row has
  // no name; each row carries a time.
  EXPECT_EQ(rows[0].name, "Page Spy");
  EXPECT_EQ(rows[1].name, "");
  EXPECT_FALSE(rows[0].time.empty());
  kv::CSpywarePage page(*scanner);
  page.Activate();
  EXPECT_EQ(page.Control<QTreeWidget>(1000)->topLevelItemCount(), 2);
  // A non-empty kill list enables 1195, which was disabled with an empty list.
  EXPECT_TRUE(page.Control<QLabel>(1195)->isEnabled());
  scanner->OnSessionEnding();
  // Session end empties the kill list.
  EXPECT_TRUE(scanner->KillListRows().empty());
}

}  // namespace

namespace {

// A browser of the table that runs for this user is seen (question 136).
TEST(SpywareBrowserCheckTest, ARunningBrowserOfThisUserIsSeen) {
  kvtest::TempDir dir("spybrowser");
  fs::path browser = dir.path() / "chromium";
  // A copy of sleep named chromium runs as this user. The name alone must make IsBrowserRunning
  // see it, and the copy is given owner permissions so it can run.
  fs::copy_file("/bin/sleep", browser);
  fs::permissions(browser, fs::perms::owner_all);
  auto p = kv::Process::Start({.program = browser, .args = {"30"}});
  ASSERT_TRUE(p.ok());
  // Terminate is called without waiting, so the sleep does not outlive the test.
  EXPECT_TRUE(kvtest::WaitUntil([] { return kv::IsBrowserRunning(); }, 5s));
  (void)p->Terminate(0, std::chrono::milliseconds(0));
}

}  // namespace
