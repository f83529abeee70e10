#include "KvUi/shell/CMaintenance.h"

#include <unistd.h>

#include <cctype>
#include <string>

#include "KvUi/shell/CUiApp.h"
#include "KvUi/shell/DownloadedUpdate.h"
#include "KvUi/shell/PendingRenames.h"
#include "KvUi/shell/PromptService.h"
#include "KvUi/shell/ResourceStrings.h"
#include "common/Brand.h"
#include "common/CUiRegistry.h"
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

// Both name the same existing folder.
bool IsSameFolder(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ra = fs::canonical(a, ea);
  const fs::path rb = fs::canonical(b, eb);
  return !ea && !eb && ra == rb && fs::is_directory(ra, ea);
}

}  // namespace

CMaintenance::CMaintenance(CUiApp& app, UiPorts ui, MaintenancePorts ports) : app_(app), ui_(ui), ports_(ports) {}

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
  if (!HasRights()) {
    app_.MessageBox("1133", LoadResString(1133), kMbOk | kMbIconError);
    return false;
  }
  return job == MaintainJob::kInstall ? Install() : Uninstall(messages);
}

bool CMaintenance::Uninstall(bool messages) {
  app_.CloseChannel(true);
  const std::string install_dir = ReadInstallDirectory();
  bool restart = false;
  std::string text;
  const bool ok = ports_.model && ports_.model->UninstallService();
  if (ok) {
    if (ui_.tray) ui_.tray->ClosePopups();
    // Files go only from the folder of the running product: the value could name any.
    if (!install_dir.empty() && IsSameFolder(install_dir, ProgramFolder())) ports_.model->RemoveInstalledFiles();
    text = FormatResString(1123, {ProductName()});
    const bool renames = ScheduleRestartRenames();
    restart = renames || ports_.model->WantsRestart();
  } else {
    text = FormatResString(1124, {ProductName()});
  }
  if (!messages) return ok;
  if (ports_.model) text += ports_.model->GetExtraText();
  if (restart) {
    AskRestart(text + LoadResString(1125));
  } else {
    app_.MessageBox(ok ? "1123" : "1124", text, kMbOk | kMbIconInformation);
  }
  return ok;
}

bool CMaintenance::Install() {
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
  CUiRegistry key(0);
  try {
    if (key.Open(ProductKey(), true)) key.SetString("InstallDirectory", ProgramFolder());
  } catch (const CUiRegException&) {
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
