#include "KvUi/shell/CMaintenance.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KvUi/settings/InstallParts.h"
#include "KvUi/shell/CUiApp.h"
#include "KvUi/shell/DownloadedUpdate.h"
#include "KvUi/shell/PendingRenames.h"
#include "KvUi/shell/PromptService.h"
#include "KvUi/shell/ResourceStrings.h"
#include "common/Brand.h"
#include "common/CUiRegistry.h"
#include "common/DesktopUser.h"
#include "common/WindowsFileName.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

const char* ProductName() { return GetBrand().GetProductName(); }


std::string ProductKey() { return std::string("SOFTWARE\\") + GetBrand().GetProductId(); }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string ReadInstallDirectory() {
  CUiRegistry key(0);
  if (!key.Open(ProductKey(), false)) return {};
  try {
    return key.GetString("InstallDirectory");
  } catch (const CUiRegException&) {
    return {};
  }
}

// The progress of a job that runs without the wizard (root's part of the install).
class NoWizard : public IWizardProgress {
 public:
  void BeginProgress(int) override {}
  void SetProgress(int) override {}
  void SetStatusText(const std::string&) override {}
  void SetResult(const std::string&, int) override {}
  void SetRestartWanted(bool wanted) override { restart = wanted; }
  int GetConnectionType() const override { return 0; }
  std::string GetCountry() const override { return "XX"; }
  bool restart = false;
};

bool HasSwitch(const std::string& command_line, const char* word) {
  return Upper(command_line).find(word) != std::string::npos;
}

// The installation status of the machine ("Status" "Ok" of the product key).
bool IsInstalled() {
  CUiRegistry key(0);
  if (!key.Open(ProductKey(), false)) return false;
  try {
    return key.GetString("Status") == "Ok";
  } catch (const CUiRegException&) {
    return false;
  }
}

std::string FormatNotInstalled(const std::string& product) {
  return product + " is not installed on this computer, so it cannot be enabled. Install it with KvrSetup as the "
                   "README's \"Install\" says (from a build: KvUi /RegServer /INSTALL).";
}

// A program of the product that runs now.
struct RunningProgram {
  int pid = 0;
  uid_t uid = 0;
  std::string name;
};

// The programs of users other than root that run from `folder` (a canonical path), also
// once their files are removed.
std::vector<RunningProgram> ProgramsRunningFrom(const std::string& folder) {
  std::vector<RunningProgram> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  constexpr std::string_view kDeleted = " (deleted)";
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    std::error_code ec;
    std::string exe = fs::read_symlink(dir + "/exe", ec).string();
    struct stat st {};
    if (ec || ::stat(dir.c_str(), &st) != 0 || st.st_uid == 0 || std::atoi(entry->d_name) == ::getpid()) continue;
    if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    const fs::path program(exe);
    if (program.parent_path() != fs::path(folder)) continue;
    out.push_back({std::atoi(entry->d_name), st.st_uid, program.filename().string()});
  }
  ::closedir(proc);
  return out;
}

std::string UserNameOf(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
  return "user " + std::to_string(uid);
}

// Both name the same existing folder.
bool IsSameFolder(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ra = fs::canonical(a, ea);
  const fs::path rb = fs::canonical(b, eb);
  return !ea && !eb && ra == rb && fs::is_directory(ra, ea);
}

}  // namespace

CMaintenance::CMaintenance(CUiApp& app, UiPorts ui, MaintenancePorts ports)
    : app_(app), ui_(ui), ports_(ports), root_job_(::geteuid() == 0) {}

bool CMaintenance::IsSilent() const { return Upper(app_.GetCommandLine()).find("/SILENT") != std::string::npos; }

bool CMaintenance::HasRights() {
  if (ui_.parental) return ui_.parental->CanOpenMachineKeys();
  return RegistryKey::CanWriteHive(RegistryHive::LocalMachine);
}

std::string CMaintenance::ProgramFolder() {
  return ports_.model ? ports_.model->GetProgramFolder().string() : kv::ProgramFolder().string();
}

// A maintenance job that runs as root (for setup) leaves the proxy to the user's own
// start of the user interface: started here it would run as root.
bool CMaintenance::MayStartProxy() const { return ::geteuid() != 0; }

void CMaintenance::AskRestart(const std::string& text) {
  const bool yes = app_.MessageBox("1125", text, kMbYesNo | kMbIconQuestion, kHelpId) == 1;
  if (yes && !IsSilent()) app_.RestartWindows();
}

bool CMaintenance::Maintain(MaintainJob job, bool messages) {
  app_.ReadProfile();
  // The desktop user's part of root's job needs no rights of the machine's.
  if (!IsUserPartJob() && !HasRights()) {
    app_.MessageBox("1133", LoadResString(1133), kMbOk | kMbIconError);
    return false;
  }
  return job == MaintainJob::kInstall ? Install() : Uninstall(messages);
}

bool CMaintenance::RunUserPart(MaintainJob job, uid_t uid) {
  const std::string line = app_.GetCommandLine();
  // The user's running copy is ended by that job itself, as the user, before its part
  // (root forks nothing that runs on: this process has threads).
  ProcessStart start;
  start.program = ProgramPath();
  start.working_dir = start.program.parent_path();
  if (job == MaintainJob::kInstall) {
    start.args = {"/RegServer", "/INSTALL"};
    if (HasSwitch(line, "DISABLE")) start.args.push_back("/DISABLE");
    if (HasSwitch(line, "/SILENT")) start.args.push_back("/SILENT");
  } else {
    start.args = {"/UNREGSERVER", "/UNINSTALL"};
    if (HasSwitch(line, "/UPGRADE")) start.args.push_back("/UPGRADE");
  }
  start.user = uid;
  start.env = DesktopUserEnvironment(uid);
  start.env[kUserPartVariable] = "1";
  auto process = Process::Start(start);
  if (!process) {
    std::fprintf(stderr, "KvUi: cannot start the part of user %u: %s\n", uid, process.error().message().c_str());
    return false;
  }
  if (process->Wait(kUserPartWait) == WaitResult::kTimedOut) {
    std::fprintf(stderr, "KvUi: the part of user %u did not end within %lld s\n", uid,
                 static_cast<long long>(kUserPartWait.count() / 1000));
    (void)process->Terminate();
    return false;
  }
  const int code = process->ExitCode().value_or(-1);
  if (code != 0) std::fprintf(stderr, "KvUi: the part of user %u failed (exit %d)\n", uid, code);
  return code == 0;
}

bool CMaintenance::Uninstall(bool messages) {
  app_.CloseChannel(true);
  const std::string install_dir = ReadInstallDirectory();
  const bool upgrade = HasSwitch(app_.GetCommandLine(), "/UPGRADE");
  std::error_code ec;
  const std::string folder = fs::canonical(ProgramFolder(), ec).string();
  bool restart = false;
  std::string text;
  // Root's job: each desktop user's settings go back first, by that user's own job: the
  // user that sudo or pkexec names, and, unless an upgrade puts new files in place, every
  // other user whose tray or proxy runs from the program folder, which would otherwise
  // run on from removed files (a root shell names nobody).
  const std::optional<uid_t> named = root_job_ ? DesktopUserOfRoot() : std::nullopt;
  std::vector<uid_t> users;
  if (named) users.push_back(*named);
  if (root_job_ && !upgrade && !ec) {
    for (const auto& program : ProgramsRunningFrom(folder))
      if (std::find(users.begin(), users.end(), program.uid) == users.end()) users.push_back(program.uid);
  }
  bool user_ok = true;
  std::vector<std::string> others;
  for (uid_t uid : users) {
    const bool done = RunUserPart(MaintainJob::kUninstall, uid);
    if (named && uid == *named) {
      user_ok = done;
    } else if (done) {
      others.push_back(UserNameOf(uid));
    }
  }
  const bool removed = ports_.model && ports_.model->UninstallService();
  // A user part that failed leaves that user's settings as they were: the job failed.
  const bool ok = removed && user_ok;
  if (removed) {
    if (ui_.tray) ui_.tray->ClosePopups();
    // Files go only from the folder of the running product: the value could name any.
    if (!install_dir.empty() && IsSameFolder(install_dir, ProgramFolder())) ports_.model->RemoveInstalledFiles();
    // Nothing tells a later setup of an installation that is gone; an upgrade keeps what
    // setup was told for the new copy.
    if (InstallPartsOfThisProcess() & kMachinePart) ForgetInstallation(HasSwitch(app_.GetCommandLine(), "/UPGRADE"));
    const bool renames = ScheduleRestartRenames();
    restart = renames || ports_.model->WantsRestart();
  }
  text = FormatResString(ok ? 1123 : 1124, {ProductName()});
  // What still runs from the removed files (after a while for those that end), and how
  // it ends.
  std::string still;
  if (!upgrade && !ec) {
    std::vector<RunningProgram> left = ProgramsRunningFrom(folder);
    for (const auto until = std::chrono::steady_clock::now() + kProgramsEndWait;
         !left.empty() && std::chrono::steady_clock::now() < until; left = ProgramsRunningFrom(folder))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string pids;
    for (const auto& program : left) {
      still += (still.empty() ? "" : ", ") + program.name + " of " + UserNameOf(program.uid) + " (process " +
               std::to_string(program.pid) + ")";
      pids += " " + std::to_string(program.pid);
    }
    if (!left.empty())
      still = "Still running from the removed program folder: " + still + ". End " +
              (left.size() == 1 ? "it" : "them") + " as root with: kill" + pids;
  }
  if (!still.empty()) std::fprintf(stderr, "KvUi: %s\n", still.c_str());
  if (!messages) return ok;
  if (ports_.model) text += ports_.model->GetExtraText();
  // The desktop session no longer hands the product's settings to what it starts; what
  // runs already keeps them.
  if (ok && (!root_job_ || !users.empty())) text += std::string("\n\n") + kRunningProgramsNote;
  if (!others.empty()) {
    std::string names;
    for (const auto& name : others) names += (names.empty() ? "" : ", ") + name;
    text += "\n\nIt was also ended for " + names + ", who ran it, and their settings were put back.";
  }
  if (root_job_ && !named)
    text += "\n\nNo desktop user was named (sudo or pkexec name one): users who set it up and do not run it now "
            "keep its settings in their browsers.";
  if (!still.empty()) text += "\n\n" + still;
  if (restart) {
    AskRestart(text + LoadResString(1125));
  } else {
    app_.MessageBox(ok ? "1123" : "1124", text, kMbOk | kMbIconInformation);
  }
  return ok;
}

void CMaintenance::ForgetInstallation(bool upgrade) {
  CUiRegistry key(0);
  if (!key.Open(ProductKey(), false)) return;
  for (const char* value : {"Status", "InstallDirectory", "InstallStatus"}) key.DeleteValue(value);
  if (upgrade) return;
  for (const char* value : {"Country", "DesktopTargets", "SetupFolder"}) key.DeleteValue(value);
}

bool CMaintenance::Install() {
  if (root_job_) {
    // Root takes the machine's part without the wizard (it asks the user's questions),
    // then the desktop user's own job takes the rest; without one, nothing runs on.
    NoWizard progress;
    if (!InstallWithProgress(progress)) return false;
    if (!DesktopUserOfRoot()) {
      std::fprintf(stderr,
                   "KvUi: installed for the machine; no desktop user was named (SUDO_UID or PKEXEC_UID), so "
                   "no browser was set up and nothing was started\n");
      return true;
    }
    if (RunUserPart(MaintainJob::kInstall, *DesktopUserOfRoot())) return true;
    if (ui_.tray) ui_.tray->ClosePopups();
    if (ports_.model) (void)ports_.model->UninstallService();
    return false;
  }
  if (!ports_.wizards) return false;
  for (;;) {
    auto wizard = ports_.wizards->Create(false, IsSilent(), *this);
    const WizardEnd end = wizard->Run();
    if (end == WizardEnd::kCancelled) {
      // "Do you want to exit the installation program?": No runs the wizard again.
      if (app_.MessageBox("1088", FormatResString(1088, {ProductName()}), kMbYesNo | kMbIconInformation, kHelpId) != 1)
        continue;
      return false;
    }
    if (wizard->RestartWanted() && !IsSilent()) AskRestart(LoadResString(1125).substr(2));
    // A failed installation is reported as such, not as a finished job.
    return end == WizardEnd::kFinished;
  }
}

bool CMaintenance::InstallWithProgress(IWizardProgress& wizard) {
  wizard.BeginProgress(100);
  IInstallActions* model = ports_.model;
  if (!model || !model->InstallService()) {
    if (ui_.tray) ui_.tray->ClosePopups();
    if (model) (void)model->UninstallService();
    wizard.SetProgress(100);
    wizard.SetResult(LoadResString(1122), 0);
    return false;
  }
  wizard.SetProgress(50);
  std::string result = LoadResString(1121);
  std::string extra = model->HasIe5() ? LoadResString(1099) : std::string();

  wizard.SetProgress(70);
  if (InstallPartsOfThisProcess() & kMachinePart) {
    CUiRegistry key(0);
    bool written = key.Open(ProductKey(), true);
    try {
      if (written) key.SetString("InstallDirectory", ProgramFolder());
    } catch (const CUiRegException&) {
      written = false;
    }
    if (!written) {
      std::fprintf(stderr, "KvUi: installation: \"InstallDirectory\" cannot be written\n");
      (void)model->UninstallService();
      wizard.SetProgress(100);
      wizard.SetResult(LoadResString(1122), 0);
      return false;
    }
  }

  wizard.SetProgress(80);
  Sleep(kInstallSettleMs);
  const fs::path w_ini = PendingRenamesFile();
  std::error_code ec;
  const bool restart = fs::exists(w_ini, ec);
  if (restart) {
    (void)CommitPendingRenames(w_ini);
    result += LoadResString(1091);
    wizard.SetRestartWanted(true);
  }

  wizard.SetProgress(90);
  if (!restart && MayStartProxy()) (void)model->StartProxy();

  wizard.SetProgress(100);
  if (!restart && model->IsActive() && enabled_notice_) enabled_notice_();

  wizard.SetStatusText(extra);
  wizard.SetResult(result, 1);
  return true;
}

void CMaintenance::RepairSetup(IWizardProgress& wizard) {
  wizard.BeginProgress(100);
  IInstallActions* model = ports_.model;
  std::string country = wizard.GetCountry();
  if (country.empty()) country = "XX";
  const bool ok = model && model->ReinstallService(wizard.GetConnectionType(), country);
  std::string text = FormatResString(ok ? 1126 : 1127, {ProductName()});
  const bool renames = ScheduleRestartRenames();
  const bool restart = renames || (model && model->WantsRestart());
  if (restart) {
    text += LoadResString(1091);
    wizard.SetRestartWanted(true);
  }
  wizard.SetProgress(100);
  wizard.SetResult(text, ok ? 1 : 0);
  if (model && model->IsActive() && MayStartProxy()) (void)model->StartProxy();
  app_.PublishInstanceState(false);
}

bool CMaintenance::RunRepairWizard() {
  if (!HasRights()) {
    app_.MessageBox("1133", LoadResString(1133), kMbOk | kMbIconError);
    return false;
  }
  if (!ports_.wizards) return false;
  for (;;) {
    auto wizard = ports_.wizards->Create(true, false, *this);
    const WizardEnd end = wizard->Run();
    if (end == WizardEnd::kCancelled) {
      if (app_.MessageBox("1089", FormatResString(1089, {ProductName()}), kMbYesNo | kMbIconInformation, kHelpId) != 1)
        continue;
      return false;
    }
    if (wizard->RestartWanted()) AskRestart(LoadResString(1125).substr(2));
    return end == WizardEnd::kFinished;
  }
}

void CMaintenance::SetAccelerationEnabled(bool on, bool all) {
  IInstallActions* model = ports_.model;
  if (!model) return;
  // Nothing can be switched on before the product is installed: say so, and how.
  if (on && !IsInstalled()) {
    app_.MessageBox("not-installed", FormatNotInstalled(ProductName()), kMbOk | kMbIconInformation);
    model->RefreshPagesAndRecords();
    return;
  }
  uint32_t id = 0;
  if (on) {
    const bool ok = model->Enable();
    if (ok) {
      app_.SetInstanceActive(true);
      (void)model->NotifyParametersChanged();
      if (model->IsActive() && enabled_notice_) enabled_notice_();
    }
    id = ok ? 1113 : 1114;
  } else {
    const bool ok = model->Disable();
    if (ok) {
      app_.SetInstanceActive(false);
      app_.StopProxy(all);
      (void)model->NotifyParametersChanged();
      if (ui_.tray) ui_.tray->ClosePopups();
    }
    id = ok ? 1115 : 1116;
  }
  model->RefreshPagesAndRecords();
  app_.MessageBox(std::to_string(id), FormatResString(id, {ProductName()}), kMbOk | kMbIconInformation);
}

fs::path CMaintenance::UpdateProgramPath() { return DownloadedUpdate::DefaultPath(); }

bool CMaintenance::RunUpdate(const std::string&, const std::string&) {
  const fs::path program = UpdateProgramPath();
  // Only the update that this copy downloaded and checked is run.
  if (!ports_.update || !ports_.update->IsVerified(program)) return false;
  ProcessStart start;
  start.program = program;
  start.working_dir = program.parent_path();
  auto process = Process::Start(start);
  if (!process.ok()) return false;
  (void)process->Wait(kUpdateWait);
  return true;
}

void CMaintenance::RenamePendingAddin() {
  if (ProductSettings::Load().windowsVersion.IsNt()) return;
  const fs::path program = ProgramFolder();
  if (FindMappedFile(program, "KvrlnBrsrCtrl.dll")) return;
  // The library lies in the program folder, or in the "lib" beside a "bin" one.
  std::vector<fs::path> folders{program};
  if (program.filename() == "bin") folders.push_back(program.parent_path() / "lib");
  for (const fs::path& folder : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::string lower = it->path().filename().string();
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.find("kvrlnb") == std::string::npos || !it->is_regular_file(ec)) continue;
      const fs::path target = MappedPath(folder, "KvrlnBrsrCtrl.dll");
      if (it->path() == target) return;
      fs::rename(it->path(), target, ec);
      if (!ec && ports_.model) (void)ports_.model->RegisterAddin(target);
      return;
    }
  }
}

}  // namespace kv
