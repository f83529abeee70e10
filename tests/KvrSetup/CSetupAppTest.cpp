/*
 * Tests of the setup application's steps, each run against a scripted, recording UI whose message
 * boxes land in `ui.boxes` and whose unscripted calls land in `ui.unexpected`. Command-line
 * parsing, the desktop-effects decision and the INI file list are checked on a bare CSetupApp.
 * Folder choice and full runs get injected Steps: `RecordingSteps` builds the strategy factory,
 * free-space probe and competitor check. The factory hands out a RecordingStrategy that copies
 * everything the run gave it, and what the stored settings held at that moment, into a shared
 * `Made` record. The tests then compare that record, the exit status and the stored country and
 * setup folder with each case's table.
 */
#include "KvrSetup/CSetupApp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "KvrSetup/SetupRoutines.h"
#include "common/SetupFolder.h"
#include "common/StoredCountry.h"
#include "tests/KvrSetup/SetupTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Writes exactly `bytes` copies of 'x', so each test file has a known size that the size and KB
// checks can count on.
void WriteFile(const fs::path& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(bytes, 'x');
}

// Each case parses one line into a fresh app and checks four fields. Per the table, options count
// only when the line starts with a hyphen and the letter is lower case. Unknown letters are
// skipped, a value may follow its letter without a blank, and a hyphen inside a value stays part
// of it.
TEST(SetupCommandLine, PiecesAndFolders) {
  struct Case {
    const char* name;
    const char* line;
    const char* source;
    const char* old_folder;
    bool interactive;
    bool no_desktop_effects;
  };
  const Case cases[] = {
      {"source and interactive", "-s /src -i", "/src", "", true, false},
      {"leading blanks", "   -i -s/src", "/src", "", true, false},
      {"a hyphen inside a folder stays", "-s /a/my-files -i", "/a/my-files", "", true, false},
      {"old folder kept", "-o /old -s /src", "/src", "/old", false, false},
      {"not starting with a hyphen sets nothing", "x -s /src -i", "", "", false, false},
      {"upper case letters are ignored", "-S /src -I", "", "", false, false},
      {"doubled hyphens", "--s /src", "/src", "", false, false},
      {"trailing blanks go", "-s /src   ", "/src", "", false, false},
      {"empty", "", "", "", false, false},
      {"unknown letter ignored", "-x foo -s /src", "/src", "", false, false},
      {"no desktop effects", "-s /src -n", "/src", "", false, true},
      {"no desktop effects, long form", "--no-desktop-effects -s /src", "/src", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::RecordingSetupUi ui("");
    CSetupApp app(ui);
    app.ParseCommandLine(c.line);
    EXPECT_EQ(app.SourceFolder, c.source);
    EXPECT_EQ(app.OldFolder, c.old_folder);
    EXPECT_EQ(app.Interactive, c.interactive);
    EXPECT_EQ(app.NoDesktopEffects, c.no_desktop_effects);
  }
  // JoinCommandLine drops argv[0] and joins the rest with single blanks without quoting, so "/x y"
  // comes back unquoted: "-s /x y -i".
  char a0[] = "KvrSetup", a1[] = "-s", a2[] = "/x y", a3[] = "-i";
  char* argv[] = {a0, a1, a2, a3};
  EXPECT_EQ(JoinCommandLine(4, argv), "-s /x y -i");
}

// Setup for a desktop user makes the real desktop effects unless the administrator
// opts out; a run for nobody's desktop (a private installation, root alone) leaves
// "DesktopTargets" as it is.
TEST(SetupDesktopEffects, OnForADesktopUserUnlessOptedOut) {
  // `targets` is the expected result; std::nullopt means the run leaves "DesktopTargets"
  // untouched, which is expected whenever no desktop user is set, switch or not.
  struct Case {
    const char* name;
    bool desktop_user;
    const char* line;
    const char* answers;
    std::optional<uint32_t> targets;
  };
  const Case cases[] = {
      {"a desktop user", true, "", "", CSetupApp::kAllDesktopEffects},
      {"the switch", true, "-n", "", 0u},
      {"the answers-file line", true, "", "desktop-effects no\n", 0u},
      {"the answers-file line saying yes", true, "", "desktop-effects yes\n", CSetupApp::kAllDesktopEffects},
      {"no desktop user", false, "", "", std::nullopt},
      {"no desktop user, switch given", false, "-n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::RecordingSetupUi ui(c.answers);
    CSetupApp app(ui);
    app.ParseCommandLine(c.line);
    // Setting Session.DesktopUser is what makes a case a desktop user's; the other cases keep the
    // session's default.
    if (c.desktop_user) app.Session.DesktopUser = 4242;
    EXPECT_EQ(app.DesktopTargetsToInstall(), c.targets);
    // Each case must run on its scripted answers alone: the decision asks the UI nothing beyond
    // them.
    EXPECT_TRUE(ui.unexpected.empty());
  }
}

// ReadFileList reads the INI's [setup] keys as Windows names, maps them to the files in the source
// folder and sums their sizes; any refusal shows exactly one box and sets kSetupFailed.
TEST(SetupFileList, SizesAndRefusals) {
  struct Case {
    const char* name;
    const char* ini;  // nullptr: no INI file
    bool source_exists;
    bool ok;
    uint64_t total_kb;
    size_t files;
  };
  // KvUi.exe maps to KvUi, Kvlsp.dll to libKvlsp.so, and sub\Cfg.cfg to sub/Cfg.cfg. The per-file
  // terms match sizes cut down to whole KB: 2148 bytes give 2, 1000 give 0, 3072 give 3.
  const Case cases[] = {
      {"two files mapped to Linux names", "[setup]\nKvUi.exe=\nKvlsp.dll=\nsub\\Cfg.cfg=data\n", true, true,
       100 + 2 + 0 + 3, 3},
      {"a listed file is missing", "[setup]\nKvUi.exe=\nmissing.dll=\n", true, false, 0, 0},
      {"empty list", "[setup]\n", true, false, 0, 0},
      {"no INI", nullptr, true, false, 0, 0},
      {"no source folder", "[setup]\nKvUi.exe=\n", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    fs::path src = dir.path() / "src";
    if (c.source_exists) {
      fs::create_directories(src / "sub");
      WriteFile(src / "KvUi", 2048 + 100);
      WriteFile(src / "libKvlsp.so", 1000);
      WriteFile(src / "sub" / "Cfg.cfg", 3 * 1024);
      if (c.ini) std::ofstream(src / "kelvarion.ini") << c.ini;
    }
    // The single "file-list" answer closes the one box a refusal shows; a successful read must
    // show none.
    kvtest::RecordingSetupUi ui("file-list ok\n");
    CSetupApp app(ui);
    app.SourceFolder = src.string();
    app.IniPath = (src / "kelvarion.ini").string();
    EXPECT_EQ(app.ReadFileList(), c.ok);
    EXPECT_TRUE(ui.unexpected.empty());
    if (c.ok) {
      EXPECT_EQ(app.TotalKb, c.total_kb);
      EXPECT_EQ(app.FileList.size(), c.files);
      EXPECT_TRUE(ui.boxes.empty());
    } else {
      ASSERT_EQ(ui.boxes.size(), 1u);
      EXPECT_EQ(app.ExitStatus(), kSetupFailed);
    }
  }
}

// A strategy that records what it was made for.
struct Made {
  // How many strategies were made: a successful folder choice makes exactly one, a refused or
  // cancelled one makes none.
  int count = 0;
  CSetupStrategy::Kind kind = CSetupStrategy::Kind::kInstall;
  std::string installed;
  // What the run was given.
  std::string target, source;
  std::vector<std::string> files;
  bool with_progress = false;
  // The country that the installation job started by the run would find.
  std::string country_at_run;
  // The session of the run's setup, and the folder the installation job would find
  // recorded as setup's.
  SetupSession* session = nullptr;
  std::string setup_folder_at_run;
  bool fail = false;  // the run fails
  // The files of the old copy that a failed run could not put back, and where they are.
  std::vector<std::string> not_restored;
  std::string backup_folder;
};

// Run copies its arguments into the shared `Made` and reads the stored country and setup folder as
// an installation job started by the run would see them.
class RecordingStrategy : public CSetupStrategy {
 public:
  RecordingStrategy(Kind kind, Made& made) : kind_(kind), made_(made) {}
  Kind GetKind() const override { return kind_; }
  bool Run(const std::string& target, const std::string& source, const std::vector<std::string>& files,
           SetupProgress* progress, const std::string&) override {
    made_.target = target;
    made_.source = source;
    made_.files = files;
    made_.with_progress = progress != nullptr;
    made_.country_at_run = StoredCountry();
    // The session's hook runs after the country is read and before the setup folder is read, so
    // `setup_folder_at_run` shows the folder as the hook left it; the country test expects it to
    // equal the target.
    if (made_.session && made_.session->BeforeInstallJob) made_.session->BeforeInstallJob();
    made_.setup_folder_at_run = StoredSetupFolder();
    // Finishes the progress so an interactive run's progress ends as it would after a real copy.
    if (progress) progress->Finish();
    // A failing run with a linked session publishes the files it could not put back and the backup
    // folder, which the failure-message test expects in the box text.
    if (made_.fail && made_.session) {
      made_.session->NotRestored = made_.not_restored;
      made_.session->BackupFolder = made_.backup_folder;
    }
    return !made_.fail;
  }

 private:
  Kind kind_;
  Made& made_;
};

// `made` is captured by reference, so it must outlive the app. The default free space of
// UINT64_MAX lets every space check pass unless a test asks for less.
CSetupApp::Steps RecordingSteps(Made& made, uint64_t free_kb = UINT64_MAX) {
  CSetupApp::Steps steps;
  steps.make_strategy = [&made](CSetupStrategy::Kind kind, const std::string& installed) {
    ++made.count;
    made.kind = kind;
    made.installed = installed;
    return std::make_unique<RecordingStrategy>(kind, made);
  };
  steps.free_space = [free_kb](const std::string&) { return std::optional<uint64_t>(free_kb); };
  // The competitor check looks at every process of the machine, where the competitor
  // tests plant theirs; it has tests of its own.
  steps.confirm_competitor_removal = [] { return true; };
  return steps;
}

// A source folder listing KvUi alone, and the folder for programs below `root`.
fs::path OneFileSource(const fs::path& root) {
  const fs::path src = root / "src";
  fs::create_directories(src);
  std::ofstream(src / "kelvarion.ini") << "[setup]\nKvUi.exe=\n";
  WriteFile(src / "KvUi", 10);
  // Points the folder for programs at `root`, so the default target becomes
  // root/tolvenmarkgate_accel, as the run tests expect.
  kvtest::SeedProgramFilesDir(root.string());
  return src;
}

// Each box text starts with its number, and an answer line such as "115 yes" answers that box; the
// expected ids list the boxes in the order shown.
TEST(SetupChooseFolder, ScriptedAnswers) {
  struct Case {
    const char* name;
    const char* answers;
    bool installed_exists;  // InstallDirectory names an existing folder
    bool default_blocked;   // the default folder cannot be created
    bool choice_blocked;    // the first folder chosen cannot be created
    bool ok;
    int status;  // when not ok
    std::vector<int> boxes;
    CSetupStrategy::Kind kind;
  };
  using K = CSetupStrategy::Kind;
  const Case cases[] = {
      {"fresh install in the default folder", "", false, false, false, true, 0, {}, K::kInstall},
      {"previous version, Yes", "115 yes\n", true, false, false, true, 0, {115}, K::kUpgrade},
      {"previous version, No", "115 no\n", true, false, false, false, kSetupEndedByUser, {115}, K::kInstall},
      {"failed creation, then a chosen folder", "118 ok\nfolder ok\n", false, true, false, true, 0, {118},
       K::kInstall},
      {"chosen folder cannot be created either", "118 ok\nfolder ok\n", false, true, true, true, 0, {118, 118},
       K::kInstall},
      {"Cancel, 119 No, then Cancel, 119 Yes", "118 ok\nfolder cancel\n119 no\n119 yes\n", false, true, false,
       false, kSetupEndedByUser, {118, 119, 119}, K::kInstall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    fs::path programs = root.path() / "programs";
    fs::create_directories(programs);
    // Seeding a plain file as the folder for programs makes the default folder impossible to
    // create, since no folder can be made inside a file; the blocked choice uses the same file.
    if (c.default_blocked) {
      WriteFile(root.path() / "file", 1);
      kvtest::SeedProgramFilesDir((root.path() / "file").string());
    } else {
      kvtest::SeedProgramFilesDir(programs.string());
    }
    fs::path installed = root.path() / "installed";
    if (c.installed_exists) {
      fs::create_directories(installed);
      ::chmod(installed.c_str(), 0755);
      kvtest::SeedInstallDirectory(installed.string());
    }
    kvtest::RecordingSetupUi ui(c.answers);
    // Folder choices are handed out in the order added, so the blocked choice comes before the one
    // that works.
    if (c.choice_blocked) ui.AddFolderChoice((root.path() / "file" / "x").string());
    ui.AddFolderChoice((root.path() / "chosen" / "a").string());
    Made made;
    CSetupApp app(ui, RecordingSteps(made));
    // ChooseFolder is called without Run, so the product's key and folder name are set here by
    // hand.
    app.ProductKey = "SOFTWARE\\tolvenmarkgate_accel";
    app.ProductFolderName = "tolvenmarkgate_accel";
    EXPECT_EQ(app.ChooseFolder(), c.ok);
    // The streamed text is built only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(ui.unexpected.empty()) << ui.unexpected.front();
    std::vector<int> ids;
    // std::stoi reads only the leading number, e.g. "110: Root drive..." gives 110.
    for (const auto& b : ui.boxes) ids.push_back(std::stoi(b));
    EXPECT_EQ(ids, c.boxes);
    if (!c.ok) {
      EXPECT_EQ(app.ExitStatus(), c.status);
      EXPECT_EQ(made.count, 0);
      continue;
    }
    ASSERT_EQ(made.count, 1);
    EXPECT_EQ(made.kind, c.kind);
    EXPECT_TRUE(fs::is_directory(app.TargetFolder));
    if (c.installed_exists) {
      EXPECT_EQ(app.TargetFolder, installed.string());
      EXPECT_EQ(made.installed, installed.string());
      EXPECT_NE(ui.boxes[0].find(installed.string()), std::string::npos);
    } else if (c.default_blocked) {
      EXPECT_EQ(app.TargetFolder, (root.path() / "chosen" / "a").string());
      EXPECT_NE(ui.boxes[0].find("Cannot create the folder"), std::string::npos);
    } else {
      EXPECT_EQ(app.TargetFolder, (programs / "tolvenmarkgate_accel").string());
    }
  }
}

TEST(SetupRun, InstallsThroughTheStrategy) {
  for (bool interactive : {false, true}) {
    SCOPED_TRACE(interactive ? "-i" : "unattended");
    kvtest::KvRootScope root;
    const fs::path src = OneFileSource(root.path());
    kvtest::RecordingSetupUi ui("country ok\nlicence ok\n");
    Made made;
    CSetupApp app(ui, RecordingSteps(made));
    std::string line = "-s " + src.string() + (interactive ? " -i" : "");
    EXPECT_EQ(app.Run(line), kSetupInstalled);
    EXPECT_TRUE(ui.unexpected.empty());
    EXPECT_EQ(made.kind, CSetupStrategy::Kind::kInstall);
    EXPECT_EQ(made.target, (root.path() / "tolvenmarkgate_accel").string());
    EXPECT_EQ(made.source, src.string());
    EXPECT_EQ(made.files, std::vector<std::string>{"KvUi.exe"});
    // Only an interactive run hands the strategy a progress object.
    EXPECT_EQ(made.with_progress, interactive);
    EXPECT_EQ(app.ProductKey, "SOFTWARE\\tolvenmarkgate_accel");
  }
}

// The welcome dialog's country as the on-screen form gives it.
class CountryChoosingUi : public kvtest::RecordingSetupUi {
 public:
  CountryChoosingUi(const std::string& answers, std::string country)
      : RecordingSetupUi(answers), country_(std::move(country)) {}
  // Records the country the dialog opened with, then puts the chosen one in its place before the
  // scripted answer closes the dialog.
  bool ShowWelcome(const std::string& licence_text, std::string& country) override {
    opened_with = country;
    country = country_;
    return RecordingSetupUi::ShowWelcome(licence_text, country);
  }
  // The country the dialog opened with.
  std::string opened_with;

 private:
  std::string country_;
};

// A chosen country missing from the table ("ZZ") stores nothing. A declined licence makes no
// strategy, so the run sees nothing. A failed run drops its choice, and the earlier country, if
// any, stays.
TEST(SetupRun, TheChosenCountryIsKeptForTheInstallation) {
  struct Case {
    const char* name;
    const char* answers;
    const char* before;  // kept by an earlier setup
    const char* chosen;  // what the welcome dialog said
    bool fails;          // the installation fails
    int status;
    const char* at_run;  // what the installation job finds
    const char* stays;   // what is kept afterwards
  } const cases[] = {
      {"a country", "country ok\nlicence ok\n", "", "DE", false, kSetupInstalled, "DE", "DE"},
      {"the USA", "country ok\nlicence ok\n", "", "US", false, kSetupInstalled, "US", "US"},
      {"another than before", "country ok\nlicence ok\n", "FR", "DE", false, kSetupInstalled, "DE", "DE"},
      {"not said (scripted)", "country ok\nlicence ok\n", "", "", false, kSetupInstalled, "", ""},
      {"not said: the earlier one stays", "country ok\nlicence ok\n", "FR", "", false, kSetupInstalled, "FR", "FR"},
      {"not in the table", "country ok\nlicence ok\n", "", "ZZ", false, kSetupInstalled, "", ""},
      {"licence declined", "country ok\nlicence cancel\n", "", "DE", false, kSetupEndedByUser, "", ""},
      {"failed installation", "country ok\nlicence ok\nsetup-failed ok\n", "", "DE", true, kSetupFailed, "DE", ""},
      {"failed upgrade: the earlier one stays", "country ok\nlicence ok\nsetup-failed ok\n", "FR", "DE", true,
       kSetupFailed, "DE", "FR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    const fs::path src = OneFileSource(root.path());
    // *c.before is true for a non-empty string, i.e. only when an earlier setup kept a country.
    if (*c.before) { ASSERT_TRUE(StoreCountry(c.before)); }
    // The folder an earlier setup filled: the uninstall removes program files only there.
    const std::string earlier = *c.before ? (root.path() / "earlier").string() : "";
    ASSERT_TRUE(StoreSetupFolder(earlier));
    CountryChoosingUi ui(c.answers, c.chosen);
    Made made;
    made.fail = c.fails;
    CSetupApp app(ui, RecordingSteps(made));
    made.session = &app.Session;
    EXPECT_EQ(app.Run("-s " + src.string() + " -i"), c.status);
    EXPECT_TRUE(ui.unexpected.empty()) << ui.unexpected.front();
    EXPECT_EQ(made.country_at_run, c.at_run);
    // Only when a strategy was made: a declined licence never reaches a run.
    if (made.count) { EXPECT_EQ(made.setup_folder_at_run, made.target); }
    EXPECT_EQ(StoredCountry(), c.stays);
    // The setup folder is recorded as the target only after a successful installation; on decline
    // or failure the earlier record, possibly empty, stays.
    EXPECT_EQ(StoredSetupFolder(), c.status == kSetupInstalled ? app.TargetFolder : earlier);
    // An upgrade's dialog opens at the country kept before.
    EXPECT_EQ(ui.opened_with, c.before);
  }
}

// The message of a failed run says that the previous state came back only when every
// file did; otherwise it names each file that did not, and where it is.
TEST(SetupRun, TheFailureSaysWhatCouldNotBePutBack) {
  // `said` parts must appear in both the box and stderr; `not_said` parts must be absent from the
  // box.
  struct Case {
    const char* name;
    std::vector<std::string> not_restored;
    std::vector<std::string> said;
    std::vector<std::string> not_said;
  };
  const Case cases[] = {
      {"everything back", {}, {"The previous state was restored."}, {"could not be put back"}},
      {"two files left in the backup",
       {"help/tools.html: No space left on device", "KvUi: File exists"},
       {"these files of the previous version could not be put back; they are in /x/accelOld:",
        "\n  help/tools.html: No space left on device\n  KvUi: File exists"},
       {"The previous state was restored."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    const fs::path src = OneFileSource(root.path());
    kvtest::RecordingSetupUi ui("setup-failed ok\n");
    Made made;
    made.fail = true;
    made.not_restored = c.not_restored;
    made.backup_folder = "/x/accelOld";
    CSetupApp app(ui, RecordingSteps(made));
    made.session = &app.Session;
    // The failure message also goes to stderr, so it is captured here and checked beside the box.
    testing::internal::CaptureStderr();
    EXPECT_EQ(app.Run("-s " + src.string()), kSetupFailed);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(ui.boxes.size(), 1u);
    for (const auto& part : c.said) {
      EXPECT_NE(ui.boxes[0].find(part), std::string::npos) << ui.boxes[0];
      EXPECT_NE(err.find(part), std::string::npos) << err;
    }
    for (const auto& part : c.not_said) EXPECT_EQ(ui.boxes[0].find(part), std::string::npos) << ui.boxes[0];
  }
}

// SelectInstallFolder keeps asking until a folder is acceptable or the prompt is cancelled; the
// returned optional is empty on cancel.
TEST(SetupSelectInstallFolder, RootAndSpaceChecks) {
  kvtest::TempDir dir;
  {
    kvtest::RecordingSetupUi ui("folder ok\n110 ok\n");
    ui.AddFolderChoice("/");
    ui.AddFolderChoice(dir.str());
    // "/" is refused with box 110, then the temp folder is taken: 1000 KB free covers the 100 KB
    // needed.
    auto chosen = SelectInstallFolder(ui, "/start", 100, [](const std::string&) { return std::optional<uint64_t>(1000); });
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, dir.str());
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0], "110: Root drive folder is not allowed. Please select a real folder.");
  }
  {
    kvtest::RecordingSetupUi ui("folder ok\nfolder ok\nfolder cancel\n137 ok\n");
    ui.AddFolderChoice(dir.str());
    ui.AddFolderChoice(dir.str());
    // 5 TB free counts in full; 99 KB is too little for 200 KB.
    std::vector<uint64_t> free = {5ull << 30, 99};
    size_t asked = 0;
    // `asked++ % 2` alternates the answers: the first call sees 5 << 30 KB and accepts, the second
    // sees 99 KB, below the 200 needed.
    auto space = [&](const std::string&) { return std::optional<uint64_t>(free[asked++ % 2]); };
    auto chosen = SelectInstallFolder(ui, "/start", 200, space);
    EXPECT_TRUE(chosen);
    EXPECT_TRUE(ui.boxes.empty());
    // The refusal shows box 137, and the cancelled folder prompt then ends the call with nothing
    // chosen.
    chosen = SelectInstallFolder(ui, "/start", 200, space);
    EXPECT_FALSE(chosen);
    ASSERT_EQ(ui.boxes.size(), 1u);
    // The message names the drive by the mount point of the chosen folder and repeats the KB
    // needed.
    EXPECT_EQ(ui.boxes[0], "137: Drive " + MountPointOf(dir.str()) + " doesn't have sufficient space (200 KB are needed).");
  }
}

}  // namespace
}  // namespace kv
