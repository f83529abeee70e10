/*
 * Runs the setup program from its command line to an exit status. Run parses the options, takes
 * the single-instance lock and checks rights, shows the welcome when interactive, then reads the
 * file list from the source folder's INI file. It then picks the target folder, builds an install
 * or upgrade strategy and runs it. The Steps callbacks get real defaults in the constructor, so
 * tests can replace any of them. Run records the country, "DesktopTargets" and the setup folder as
 * they were before anything changes; the session's BeforeInstallJob and AfterRollback hooks write
 * the new values or put the old ones back. A failing step sets exit_status_ through Fail, and Run
 * returns that status at once.
 */
#include "KvrSetup/CSetupApp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "KvrSetup/AcceleratorDetectorList.h"
#include "KvrSetup/CSetup.h"
#include "KvrSetup/RtfText.h"
#include "KvrSetup/SetupRoutines.h"
#include "common/Brand.h"
#include "common/CIniFile.h"
#include "common/CUiRegistry.h"
#include "common/SetupFolder.h"
#include "common/StoredCountry.h"
#include "common/WindowsFileName.h"
#include "platform/Notice.h"
#include "platform/Paths.h"
#include "platform/RegistryKey.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// The setup INI file in the source folder.
constexpr const char* kIniName = "kelvarion.ini";
// The access mask CheckAdministrator passes to CUiRegistry::OpenWithAccess when it probes whether
// the machine keys can be written.
constexpr uint32_t kKeyWrite = 0x20006;

// True only when the owner is root or the effective user and neither the group nor others have the
// write bit: a root-owned 0755 passes, a 0775 fails.
bool SafeOwner(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

// Skips argv[0] and does not quote arguments, so {"setup", "-s", "/a"} gives "-s /a";
// ParseCommandLine then splits on a '-' that follows white space.
std::string JoinCommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

// lstat does not follow links, so a symbolic link fails S_ISDIR; a missing path passes through
// ENOENT, and any other lstat error fails.
bool IsTrustedFolder(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISDIR(st.st_mode) && SafeOwner(st);
}

// Rejects a relative or empty path before anything else. The process's /proc exe link must equal
// the path exactly, and the file and its parent folder must both pass SafeOwner.
bool IsTrustedProgram(const std::string& program, int pid) {
  if (pid <= 0 || program.empty() || program[0] != '/') return false;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || exe != fs::path(program)) return false;
  struct stat st {};
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !SafeOwner(st)) return false;
  std::string folder = ParentFolderOf(program);
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && SafeOwner(st);
}

// Fills each empty Steps callback with a default that captures this. The detector list is made
// only when the competitor check first runs. IniPath is first taken from the current folder; Run
// rebuilds it once -s is known.
CSetupApp::CSetupApp(SetupUi& ui, Steps steps) : ui_(ui), steps_(std::move(steps)) {
  if (!steps_.confirm_competitor_removal)
    steps_.confirm_competitor_removal = [this] {
      if (!Detectors) Detectors = std::make_unique<AcceleratorDetectorList>(ui_, Session.DesktopUser);
      return ConfirmCompetitorRemoval(ui_, *Detectors);
    };
  if (!steps_.make_strategy)
    steps_.make_strategy = [this](CSetupStrategy::Kind kind, const std::string& installed)
        -> std::unique_ptr<CSetupStrategy> {
      if (kind == CSetupStrategy::Kind::kUpgrade) return std::make_unique<CSetupUp>(Session, installed);
      return std::make_unique<CSetup>(Session);
    };
  if (!steps_.broadcast_ui_shutdown) steps_.broadcast_ui_shutdown = [this] { BroadcastUiShutdown(Session); };
  if (!steps_.unregister_running)
    steps_.unregister_running = [this](const std::string& folder, const std::vector<std::string>& files) {
      return RegisterProductFiles(Session, folder, files, false);
    };
  if (!steps_.sleep) steps_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  std::error_code ec;
  // When current_path fails, CurrentFolder stays empty and IniPath becomes "/kelvarion.ini" until
  // Run sets it again.
  CurrentFolder = fs::current_path(ec).string();
  IniPath = CurrentFolder + "/" + kIniName;
}

CSetupApp::~CSetupApp() = default;

// Returns false so that a step can write "return Fail(...)", and so that "Strategy != nullptr ||
// Fail(...)" yields false with the status set.
bool CSetupApp::Fail(int status) {
  exit_status_ = status;
  return false;
}

PromptAnswer CSetupApp::Message(int id, const std::string& text, uint32_t style, bool product_caption) {
  const Brand& brand = GetBrand();
  return ui_.MessageBox(id, text, product_caption ? brand.GetProductName() : brand.GetSetupName(), style);
}

std::string CSetupApp::DefaultTarget() const { return DefaultProgramFolder() + "/" + ProductFolderName; }

// Trace of "-s /a/my-files -i": the pieces are "-s /a/my-files " and "-i". Each loses its leading
// dashes and trailing blanks, then its first letter picks the option. A line that does not start
// with '-' sets nothing, and unknown letters are skipped.
void CSetupApp::ParseCommandLine(std::string_view line) {
  auto is_blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  if (line.empty() || line.front() != '-') return;
  // Pieces begin at a '-' at the start or after white space; a '-' inside a word (a
  // folder such as /a/my-files) belongs to that word.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Starts at 1 so that the '-' at position 0 opens the first piece instead of closing an empty
  // one; i == size closes the last piece.
  for (size_t i = 1; i <= line.size(); ++i) {
    if (i == line.size() || (line[i] == '-' && is_blank(line[i - 1]))) {
      pieces.push_back(line.substr(start, i - start));
      start = i;
    }
  }
  for (auto piece : pieces) {
    while (!piece.empty() && piece.front() == '-') piece.remove_prefix(1);
    while (!piece.empty() && is_blank(piece.back())) piece.remove_suffix(1);
    if (piece.empty()) continue;
    // The value needs no blank after the letter: "-s/a" gives "/a". The letters 'i' and 'n' ignore
    // any value.
    char letter = piece.front();
    std::string_view rest = piece.substr(1);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    switch (letter) {
      case 'o': OldFolder = std::string(rest); break;
      case 's': SourceFolder = std::string(rest); break;
      case 'i': Interactive = true; break;
      case 'n': NoDesktopEffects = true; break;
      default: break;
    }
  }
}

// existed() means another process already holds the named mutex. The raise message goes to that
// process's window, whose handler, like the one made below, calls ui_.Raise. Failing to make our
// own window does not fail the step.
bool CSetupApp::TakeSingleInstance() {
  const std::string title = GetBrand().GetSetupName();
  auto mutex = NamedMutex::Create(kInstanceMutexName, true);
  if (!mutex) {
    std::fprintf(stderr, "setup: cannot create the instance lock: %s\n", mutex.error().message().c_str());
    return Fail(kSetupFailed);
  }
  if (mutex->existed()) {
    // Another setup runs: bring it to the front and end.
    if (auto other = MessageChannel::FindWindow(kWindowClass, title))
      (void)MessageChannel::Post(*other, kRaiseMessage, 0, 0);
    std::fprintf(stderr, "setup: another setup is running\n");
    return Fail(kSetupFailed);
  }
  // The lock is held in instance_ for as long as the app object lives.
  instance_.emplace(std::move(*mutex));
  auto window = MessageWindow::Create(kWindowClass, title, [this](const WindowMessage& m) -> int64_t {
    if (m.message == kRaiseMessage) ui_.Raise();
    return 0;
  });
  if (window) {
    window_ = std::move(*window);
    ui_.WatchWindow(*window_);
  }
  return true;
}

// With a root override set, the root and machine-wide checks are skipped. For each key, the step
// fails only when the key cannot be opened for writing and the local-machine hive cannot be
// written either.
bool CSetupApp::CheckAdministrator() {
  // Outside a test tree (KV_ROOT) setup makes the program folder and the machine-wide
  // places: only root can.
  if (RootOverride().empty() && ::geteuid() != 0) {
    Message(kMsgAccessRights, SetupMessageText(kMsgAccessRights), kMbOk | kMbIconWarning);
    return Fail(kSetupFailed);
  }
  // Root's machine hive would otherwise be a private file of root's that no user reads.
  if (RootOverride().empty() && !MachineWideInstalled()) {
    Message(kMsgMachinePlaces, SetupMessageText(kMsgMachinePlaces), kMbOk | kMbIconWarning);
    return Fail(kSetupFailed);
  }
  for (const char* path : {"Software\\Microsoft\\Windows\\CurrentVersion", "Software"}) {
    CUiRegistry key(0);
    // A key that is not there yet is no question of rights.
    if (!key.OpenWithAccess(path, false, kKeyWrite) && !RegistryKey::CanWriteHive(RegistryHive::LocalMachine)) {
      Message(kMsgAccessRights, SetupMessageText(kMsgAccessRights), kMbOk | kMbIconWarning);
      return Fail(kSetupFailed);
    }
  }
  return true;
}

bool CSetupApp::ShowWelcome() {
  std::string licence;
  std::ifstream in(SourceFolder + "/licence.rtf", std::ios::binary);
  if (in) {
    std::string bytes;
    // Reads one byte more than the limit: a longer file shows up as gcount above kMaxInputBytes
    // and leaves the licence empty instead of cut short. A missing file also gives an empty
    // licence.
    bytes.resize(RtfText::kMaxInputBytes + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (bytes.size() <= RtfText::kMaxInputBytes) licence = RtfText::ToText(bytes);
  }
  // An upgrade asks the country again with the one kept before chosen.
  if (Country.empty()) Country = StoredCountry();
  // Closing or declining the welcome counts as ended by the user.
  if (!ui_.ShowWelcome(licence, Country)) return Fail(kSetupEndedByUser);
  return true;
}

// The names are the keys of [setup]; each must be found through FindMappedFile with a readable
// size. Sizes are rounded down per file to KiB, plus 100: files of 1500 and 3000 bytes give 1 + 2
// + 100 = 103.
bool CSetupApp::ReadFileList() {
  auto refuse = [this](const std::string& text) {
    ui_.MessageBox(kMsgFileListPrompt, text, GetBrand().GetSetupName(), kMbOk | kMbIconWarning);
    return Fail(kSetupFailed);
  };
  if (!FolderExists(SourceFolder)) return refuse("The setup folder " + SourceFolder + " cannot be read.");
  std::error_code ec;
  if (!fs::is_regular_file(IniPath, ec)) return refuse("The file list " + IniPath + " is missing.");
  CIniFile ini(IniPath);
  FileList = ini.GetKeys("setup");
  if (FileList.empty()) return refuse("The file list " + IniPath + " names no files.");
  TotalKb = 0;
  for (const auto& name : FileList) {
    auto file = FindMappedFile(SourceFolder, name);
    std::error_code size_ec;
    uint64_t size = file ? fs::file_size(*file, size_ec) : 0;
    if (!file || size_ec) return refuse("The file " + name + " is missing from the setup folder " + SourceFolder + ".");
    TotalKb += size / 1024;
  }
  TotalKb += 100;
  return true;
}

// A reply of "1234", a NUL and "/opt/x/KvUi.exe" gives owner 1234 and folder /opt/x. That folder
// becomes InstalledFolder when it is the default target; otherwise it is a copy running elsewhere.
// The registry is read only while InstalledFolder is still empty.
void CSetupApp::FindRunningInstallFolder() {
  const char* helper = GetBrand().GetHelperWindowName();
  // The running user interface is the desktop user's (setup may run as root for it).
  // The answer: empty when no window was found, else the owner's pid, a NUL, and the
  // text when one came back.
  auto reply = WithDesktopChannel(Session, [helper]() -> std::string {
    auto window = MessageChannel::FindWindow(helper, helper);
    if (!window) return {};
    // The first post makes the window's owner hook its window; the sent message returns
    // once it has; the text request then gives its program's path.
    (void)MessageChannel::Post(*window, kWmUser, 0, 0);
    (void)MessageChannel::Send(*window, kWmSetText, 0, 0, kHelperTimeout);
    (void)MessageChannel::Post(*window, kWmUser, 0, 0);
    int owner = 0;
    auto text = MessageChannel::GetText(*window, kHelperTimeout, &owner);
    (void)MessageChannel::Post(*window, kWmUser, 0, 0);
    return std::to_string(owner) + '\0' + (text ? *text : std::string());
  });
  const bool found = reply && !reply->empty();
  int owner = 0;
  std::optional<std::string> answer;
  if (found) {
    // Without a NUL, the whole reply is read as the pid and no text is taken.
    const size_t nul = reply->find('\0');
    owner = std::atoi(reply->substr(0, nul).c_str());
    if (nul != std::string::npos && nul + 1 < reply->size()) answer = reply->substr(nul + 1);
  }
  if (found) {
    const std::optional<std::string>& text = answer;
    // A text without a '/' is ignored without a notice, leaving both folders as they were.
    if (text && text->find('/') != std::string::npos) {
      if (!IsTrustedProgram(*text, owner)) {
        Notice(("setup: ignored the running user interface's answer " + *text +
                ": not its own program, or writable by others").c_str());
      } else {
        std::string folder = ParentFolderOf(*text);
        std::string fallback = DefaultTarget();
        if (fallback.empty() || !SameFolder(fallback, folder)) {
          RunningElsewhere = true;
          RunningFolder = folder;
        } else {
          RunningElsewhere = false;
          InstalledFolder = folder;
        }
      }
    }
  }
  if (!InstalledFolder.empty()) return;
  try {
    CUiRegistry key(0);
    if (key.Open(ProductKey, false)) {
      std::string folder = key.GetString("InstallDirectory");
      // An empty InstallDirectory passes this check, since lstat of "" fails with ENOENT, but it
      // leaves InstalledFolder empty.
      if (IsTrustedFolder(folder)) {
        InstalledFolder = folder;
      } else {
        Notice(("setup: ignored InstallDirectory " + folder + ": writable by others").c_str());
      }
    }
  } catch (const CUiRegException&) {
  }
}

// An existing target folder, whether installed before or just the default folder already there,
// gets the upgrade strategy; otherwise the folder is created and the install strategy is used.
// MadeFolders records each level created so that a failed fresh install can remove them.
bool CSetupApp::ChooseFolder() {
  if (!steps_.confirm_competitor_removal()) return Fail(kSetupEndedByUser);
  FindRunningInstallFolder();
  auto ask_replace = [this](int id, const std::string& folder) {
    return Message(id, FillSetupText(id, {folder}), kMbYesNo | kMbIconQuestion) == PromptAnswer::kYes;
  };
  if (InstalledFolder.empty()) {
    TargetFolder = DefaultTarget();
    if (RunningElsewhere && !ask_replace(kMsgAnotherVersion, RunningFolder)) return Fail(kSetupEndedByUser);
  } else {
    TargetFolder = InstalledFolder;
    if (!ask_replace(RunningElsewhere ? kMsgAnotherVersion : kMsgPreviousVersion, TargetFolder))
      return Fail(kSetupEndedByUser);
  }
  std::error_code ec;
  if (fs::is_directory(TargetFolder, ec)) {
    if (InstalledFolder.empty()) InstalledFolder = TargetFolder;
    Strategy = steps_.make_strategy(CSetupStrategy::Kind::kUpgrade, InstalledFolder);
    return Strategy != nullptr || Fail(kSetupFailed);
  }
  if (!CreateFolderLevels(TargetFolder, &MadeFolders)) {
    Message(kMsgCannotCreateFolder, FillSetupText(kMsgCannotCreateFolder, {TargetFolder}), kMbOk | kMbIconWarning);
    // Ends only when a chosen folder could be created or the user ends setup. A cancelled choice
    // asks whether to exit, and ended input also ends the loop rather than asking again.
    for (;;) {
      auto chosen = SelectInstallFolder(ui_, TargetFolder, TotalKb, steps_.free_space);
      if (!chosen) {
        const std::string setup = GetBrand().GetSetupName();
        if (Message(kMsgReallyExit, FillSetupText(kMsgReallyExit, {setup}), kMbYesNo | kMbIconWarning) ==
                PromptAnswer::kYes ||
            ui_.InputEnded())
          return Fail(kSetupEndedByUser);
        continue;
      }
      if (CreateFolderLevels(*chosen, &MadeFolders)) {
        TargetFolder = *chosen;
        break;
      }
      Message(kMsgCannotCreateFolder, FillSetupText(kMsgCannotCreateFolder, {*chosen}), kMbOk | kMbIconWarning);
    }
  }
  Strategy = steps_.make_strategy(CSetupStrategy::Kind::kInstall, InstalledFolder);
  return Strategy != nullptr || Fail(kSetupFailed);
}

// Interactive runs do the work inside the progress UI with one step per listed file, and ok is
// captured by reference. rmdir removes only empty folders, deepest first, so a level still holding
// files stays. An upgrade keeps its folders.
bool CSetupApp::RunStrategy() {
  bool ok = false;
  auto job = [&](SetupProgress& progress) {
    ok = Strategy->Run(TargetFolder, SourceFolder, FileList, &progress, InstalledFolder);
  };
  if (Interactive) {
    ui_.RunWithProgress(FileList.size(), job);
  } else {
    ok = Strategy->Run(TargetFolder, SourceFolder, FileList, nullptr, InstalledFolder);
  }
  if (ok) return true;
  // A fresh install leaves no folder of its own behind (the strategy took back its files).
  if (Strategy->GetKind() == CSetupStrategy::Kind::kInstall)
    for (auto it = MadeFolders.rbegin(); it != MadeFolders.rend(); ++it) ::rmdir(it->c_str());
  return Fail(kSetupFailed);
}

std::optional<uint32_t> CSetupApp::DesktopTargetsToInstall() {
  if (!Session.DesktopUser) return std::nullopt;
  const auto preset = ui_.Preset(kDesktopEffectsPreset);
  // Either "-n" or a preset answer of No or Cancel gives 0; otherwise every desktop effect is set.
  const bool off = NoDesktopEffects || preset == PromptAnswer::kNo || preset == PromptAnswer::kCancel;
  return off ? 0u : kAllDesktopEffects;
}

namespace {

constexpr const char* kDesktopTargetsValue = "DesktopTargets";

// Nothing when the key cannot be opened or the registry throws.
std::optional<uint32_t> StoredDesktopTargets(const std::string& product_key) {
  try {
    CUiRegistry key(0);
    if (key.Open(product_key, false)) return key.GetDword(kDesktopTargetsValue);
  } catch (const CUiRegException&) {
  }
  return std::nullopt;
}

// With no targets, the value is deleted; the step also succeeds when deletion fails but the value
// is absent afterwards.
bool StoreDesktopTargets(const std::string& product_key, std::optional<uint32_t> targets) {
  try {
    CUiRegistry key(0);
    if (!key.Open(product_key, true)) return false;
    if (!targets) return key.DeleteValue(kDesktopTargetsValue) || !StoredDesktopTargets(product_key);
    return key.SetDword(kDesktopTargetsValue, *targets);
  } catch (const CUiRegException&) {
    return false;
  }
}

}  // namespace

// Called from Run and again from BeforeInstallJob. Failures are only printed and never fail the
// run; with targets_ empty, "DesktopTargets" is left untouched.
void CSetupApp::KeepInstallationChoices() {
  // The installation wizard does not ask the country again (unknown: it asks).
  if (!Country.empty() && !StoreCountry(Country))
    std::fprintf(stderr, "setup: the country cannot be kept; the installation asks it again\n");
  if (targets_ && !StoreDesktopTargets(ProductKey, targets_))
    std::fprintf(stderr, "setup: \"DesktopTargets\" cannot be written; the desktop effects stay as they were\n");
}

void CSetupApp::KeepSetupFolder() {
  if (!StoreSetupFolder(TargetFolder))
    std::fprintf(stderr, "setup: \"SetupFolder\" cannot be written; the uninstall will leave the program files\n");
}

// An empty or unwritable earlier country makes the country forgotten. "DesktopTargets" goes back
// only when this run wrote it, and an absent earlier value deletes it. The setup folder is always
// written back, even when it was empty.
void CSetupApp::RestoreInstallationChoices() {
  // Also when the old copy's removal took them away before they were written again.
  if (country_before_.empty() || !StoreCountry(country_before_)) ForgetCountry();
  if (targets_) (void)StoreDesktopTargets(ProductKey, targets_before_);
  (void)StoreSetupFolder(setup_folder_before_);
}

// Acts only when a user interface was found running before the run. Does nothing when one already
// runs from any of ui_folders_; otherwise starts KvUi.exe from `folder`.
void CSetupApp::StartUserInterfaceAgain(const std::string& folder) {
  if (!before_ || !before_->Ran()) return;
  const uid_t user = Session.DesktopUser.value_or(::geteuid());
  if (RunningUserInterface::UiRunsNow(user, ui_folders_)) return;
  auto program = FindMappedFile(folder, "KvUi.exe");
  if (!program) {
    std::fprintf(stderr, "setup: no user interface in %s to start again\n", folder.c_str());
    return;
  }
  if (before_->StartAgain(Session, program->string()))
    std::fprintf(stderr, "setup: started the user interface again as it ran before\n");
}

int CSetupApp::Run(std::string_view command_line) {
  ParseCommandLine(command_line);
  ProductKey = std::string("SOFTWARE\\") + GetBrand().GetProductId();
  ProductFolderName = GetBrand().GetDefaultProductId();
  // The file list and the sizes come from the folder the files are copied from.
  if (SourceFolder.empty()) SourceFolder = CurrentFolder;
  // Rebuilt here because -s may have named a different source folder than the current one.
  IniPath = SourceFolder + "/" + kIniName;
  Session.Ui = &ui_;
  if (!Session.DesktopUser) Session.DesktopUser = DesktopUserOfRoot();
  // Each failed step has already set exit_status_, which is returned unchanged.
  if (!TakeSingleInstance() || !CheckAdministrator()) return exit_status_;
  if (Interactive && !ShowWelcome()) return exit_status_;
  if (!ReadFileList() || !ChooseFolder()) return exit_status_;
  Session.RunningElsewhere = RunningElsewhere;
  Session.RunningFolder = RunningFolder;
  Session.InstalledFolder = InstalledFolder;
  // What runs of the product for the desktop user, before anything of it is stopped:
  // the jobs start the user interface in that session, and a failed run starts it again.
  ui_folders_ = {InstalledFolder, RunningFolder, TargetFolder};
  // Looked for before anything is stopped, across all three folders, because the running copy may
  // sit in any of them.
  before_ = RunningUserInterface::Find(Session.DesktopUser.value_or(::geteuid()), ui_folders_);
  Session.JobEnvironment = SessionHandOver(before_->Session());
  country_before_ = StoredCountry();
  // Not asked in this run: the one kept before stays (an older copy's removal would take
  // it away).
  if (Country.empty()) Country = country_before_;
  // These earlier values are read before any write, so RestoreInstallationChoices can put back
  // exactly what was there.
  targets_ = DesktopTargetsToInstall();
  targets_before_ = StoredDesktopTargets(ProductKey);
  setup_folder_before_ = StoredSetupFolder();
  // Kept before the run and again once the old copy's removal is over (an older copy
  // forgets them when it removes itself).
  KeepInstallationChoices();
  // CSetup::CopyAndRegister calls this after the files are copied and before they are registered;
  // CSetup::Run calls AfterRollback when a run fails.
  Session.BeforeInstallJob = [this] {
    KeepInstallationChoices();
    KeepSetupFolder();
  };
  Session.AfterRollback = [this] {
    RestoreInstallationChoices();
    StartUserInterfaceAgain(TargetFolder);
  };
  // The copy running elsewhere is asked to shut down and given two seconds before its files are
  // unregistered. On failure, its interface is restarted from RunningFolder, where its program
  // still lies.
  if (RunningElsewhere) {
    steps_.broadcast_ui_shutdown();
    steps_.sleep(std::chrono::milliseconds(2000));
    if (!steps_.unregister_running(RunningFolder, FileList)) {
      RestoreInstallationChoices();
      StartUserInterfaceAgain(RunningFolder);
      Message(kMsgCannotBackup, SetupMessageText(kMsgCannotBackup), kMbOk | kMbIconWarning | kMbSystemModal, true);
      Fail(kSetupFailed);
      return exit_status_;
    }
  }
  // The message lists each file the rollback could not restore on its own line, then the session's
  // failure reason; kMsgSetupFailedPartly is used when any file was left.
  if (!RunStrategy()) {
    RestoreInstallationChoices();
    // The user's proxy serves again before the failure is told (an unattended run may
    // end at the message).
    StartUserInterfaceAgain(TargetFolder);
    std::string text = FillSetupText(Session.NotRestored.empty() ? kMsgSetupFailed : kMsgSetupFailedPartly,
                                     {TargetFolder, Session.BackupFolder});
    for (const auto& file : Session.NotRestored) text += "\n  " + file;
    if (!Session.FailureReason.empty()) text += "\n" + Session.FailureReason;
    std::fprintf(stderr, "setup: failed: %s\n", text.c_str());
    Message(kMsgSetupFailed, text, kMbOk | kMbIconWarning);
    return exit_status_;
  }
  // A successful run also restarts the stopped interface, now from the target folder, unless one
  // is already running.
  StartUserInterfaceAgain(TargetFolder);
  // Root with nobody named (a root shell): what was done, and the way to the rest.
  if (!Session.DesktopUser && ::geteuid() == 0 && RootOverride().empty())
    std::printf("setup: installed into %s for the computer alone. No desktop user was named (setup ran from a root "
                "shell, not through sudo or pkexec), so no browser settings, autostart entry or tray were set up for "
                "anyone. To set it up for a user, run setup again through sudo or pkexec from that user's desktop "
                "session.\n",
                TargetFolder.c_str());
  // The only place that sets the installed status; every other return keeps the failed or ended
  // status.
  exit_status_ = kSetupInstalled;
  return exit_status_;
}

}  // namespace kv
