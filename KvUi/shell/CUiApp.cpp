#include "KvUi/shell/CUiApp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <cstdlib>
#include <optional>
#include <thread>

#include "KvUi/settings/InstallParts.h"
#include "KvUi/shell/CInstanceChannel.h"
#include "KvUi/shell/KvrNotifier.h"
#include "KvUi/shell/MaintenancePorts.h"
#include "KvUi/shell/PendingRenames.h"
#include "KvUi/shell/ResourceStrings.h"
#include "KvUi/shell/UiLog.h"
#include "common/Brand.h"
#include "common/DownloadedFiles.h"
#include "common/CUiRegistry.h"
#include "common/DesktopUser.h"
#include "common/NextBootOperations.h"
#include "kvrclnt/include/kvrclnt.h"
#include "platform/Clock.h"
#include "platform/HostLookup.h"
#include "platform/NamedEvent.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ProductSettings.h"

namespace kv {
namespace {

constexpr const char* kUiProgramName = "KvUi";

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The built-in features, used while "Cfg.cfg" has no [modules] section.
struct Feature {
  const char* name;
  bool on;
};
constexpr Feature kBuiltInFeatures[] = {
    {"acceleration", true},      {"accelerationadv", true}, {"adblock", true},   {"protection", true},
    {"parentalcontrols", false}, {"antispyware", false},    {"antivirus", false},
};

TrayMenuItem MenuItem(int id, const char* text, bool enabled) {
  TrayMenuItem item;
  item.id = id;
  item.text = text;
  item.enabled = enabled;
  return item;
}

// Cuts a text to at most `max` bytes without splitting a UTF-8 sequence.
std::string CutUtf8(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

// The copy-per-session lock: held while this copy looks for another one and creates
// its hidden window, so that two copies started together cannot both go on.
class InstanceLock {
 public:
  static constexpr std::chrono::milliseconds kWait{10000};
  InstanceLock() {
    const auto folder = CheckedRuntimeFolder(false);
    if (!folder) return;  // never a lock file anywhere else
    const auto file = *folder / CUiApp::kInstanceLockName;
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    const uint64_t deadline = MonotonicMs() + static_cast<uint64_t>(kWait.count());
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      if (MonotonicMs() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

}  // namespace

struct CUiApp::AppEvent {
  std::optional<NamedEvent> event;
};

struct CUiApp::CodeEntry {
  int code;
  bool busy;           // the main dialog is busy while the handler runs
  bool hide;           // afterwards: no longer busy with a sheet
  bool parental_gate;  // the parental-control password is asked first where it applies
  void (CUiApp::*handler)(int64_t);  // null: the code is ignored
};

// The codes of the registered message. Codes not listed are ignored.
const CUiApp::CodeEntry* CUiApp::FindCode(int64_t code) {
  static const CodeEntry kCodes[] = {
      {32777, false, false, false, &CUiApp::OnShowSettings},
      {-1, false, false, false, &CUiApp::OnShowAllPages},
      {-2, false, false, false, &CUiApp::OnShowStatus},
      {-3, false, false, false, &CUiApp::OnRereadSettings},
      {-4, false, false, false, &CUiApp::OnShowSpeed},
      {-10, false, false, false, &CUiApp::OnStop},
      {-101, true, false, false, &CUiApp::OnStop},
      {-102, true, true, true, &CUiApp::OnRepair},
      {-200, true, true, false, &CUiApp::OnEnable},
      {-201, true, true, true, &CUiApp::OnDisable},
      {-300, true, false, false, &CUiApp::OnRestartProxy},
      {-500, true, false, false, &CUiApp::OnNewUserProfile},
      {-600, true, false, false, &CUiApp::OnSoftwareConflict},
      {-601, true, false, false, &CUiApp::OnUnsupportedOperation},
      {-700, true, false, false, &CUiApp::OnResolveHost},
      {-800, false, false, false, &CUiApp::OnPopupSuppressed},
      // The mail check: a channel's first and later progress texts, its end, a mail
      // whose virus was removed. What it has to say waits in the user's notice queue.
      {-840, false, false, false, &CUiApp::OnMailNotice},
      {-842, false, false, false, &CUiApp::OnMailNotice},
      {-845, false, false, false, &CUiApp::OnMailNotice},
      {-850, false, false, false, &CUiApp::OnMailNotice},
      {-900, false, false, false, &CUiApp::OnActivityOn},
      {-901, false, false, false, &CUiApp::OnActivityOff},
      {-1000, false, false, false, &CUiApp::OnSetPlus},
      {-1200, false, false, false, &CUiApp::OnProfileChanged},
      {-1300, false, false, false, &CUiApp::OnRunUpdate},
      {-1500, false, false, false, &CUiApp::OnInstance},
      {-1701, false, false, false, nullptr},  // antivirus download notices
      {-1702, false, false, false, nullptr},
      {-1703, false, false, false, nullptr},
  };
  for (const auto& e : kCodes)
    if (e.code == code) return &e;
  return nullptr;
}

CUiApp::CUiApp(UiPorts ports, TimerService& timers)
    : ports_(ports), timers_(timers), quit_([](int code) { QCoreApplication::exit(code); }),
      app_event_(std::make_unique<AppEvent>()), mail_notices_(ports.tray) {
  ui_message_ = KvrNotifier::UiMessage();
  auto ev = NamedEvent::Create(kAppEventName, NamedEvent::ResetMode::kManual, false);
  if (ev.ok()) app_event_->event.emplace(std::move(*ev));
}

CUiApp::~CUiApp() = default;

void CUiApp::set_args_for_test(const std::vector<std::string>& args) {
  args_ = args;
  command_line_.clear();
  for (const auto& a : args) command_line_ += (command_line_.empty() ? "" : " ") + a;
}

std::string CUiApp::ProductKey() const { return std::string("SOFTWARE\\") + GetBrand().GetProductId(); }

namespace {

// The environment a program started with `changes` gets names a display Qt can use.
bool HasDisplay(const std::map<std::string, std::optional<std::string>>& changes) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    auto it = changes.find(name);
    const char* inherited = std::getenv(name);
    if (it != changes.end() ? it->second && !it->second->empty() : inherited && *inherited) return true;
  }
  return false;
}

}  // namespace

bool CUiApp::InitInstance(const std::vector<std::string>& args) {
  // Without its runtime folder the program can neither find another copy nor be
  // reached: it says why and ends.
  if (auto folder = CheckedRuntimeFolder(false); !folder) {
    const std::string path = RuntimeFolderPlace(false).string();
    const bool refused = folder.error() == std::errc::permission_denied;
    UiReport("KvUi: cannot start: the runtime folder " + path + " cannot be used (" + folder.error().message() +
             "). " +
             (refused ? "It must be a folder of this user's own that nobody else may use: remove it, or run \"chmod 700 " +
                            path + "\" when it is yours."
                      : std::string("Check that its parent folder exists and is writable (XDG_RUNTIME_DIR).")));
    exit_code_ = kCannotStartExitCode;
    return false;
  }
  // File operations left for the next start of the computer run first, once it booted.
  (void)NextBootOperations::RunDue();
  set_args_for_test(args);
  start_time_ = CalendarNowMs() / 1000;

  bool has_uninstall = false, has_kvui = false;
  for (const auto& a : args_) {
    std::string_view word = a;
    if (!word.empty() && (word.front() == '-' || word.front() == '/')) word.remove_prefix(1);
    if (Lower(word) == "uninstall") has_uninstall = true;
    if (Lower(word) == "kvui") has_kvui = true;
    if (Lower(word) == "automation") automatic_start_ = true;
  }
  uninstall_from_entry_ = has_uninstall && has_kvui;
  maintenance_ = true;

  if (uninstall_from_entry_) {
    const char* name = GetBrand().GetProductName();
    if (MessageBox("1109", FormatResString(1109, {name, name}), kMbYesNo | kMbIconQuestion | kMbSystemModal) != 1)
      return false;
    if (ports_.parental && ports_.parental->AppliesToCurrentUser() && !ports_.parental->AskPassword()) return false;
  }

  if (!CreateNotifierOrHandOver()) return false;

  install_in_command_line_ = command_line_.find("/install") != std::string::npos;
  if (!ParseCommandLine()) return false;

  // An earlier installation waits for a restart of the computer.
  std::error_code ec;
  if (!install_in_command_line_ && std::filesystem::exists(PendingRenamesFile(), ec)) {
    const std::string text = FormatResString(1085, {GetBrand().GetProductName()}) + LoadResString(1125);
    (void)ScheduleRestartRenames();
    if (MessageBox("1085", text, kMbYesNo | kMbIconInformation, 32772) == 1) RestartWindows();
    return false;
  }

  maintenance_ = false;
  if (!ProductSettings::Load().windowsVersion.IsNt() && ports_.maintenance) ports_.maintenance->RenamePendingAddin();
  StartUi();
  return true;
}

bool CUiApp::CreateNotifierOrHandOver() {
  const std::string name = KvrNotifier::WindowName();
  InstanceLock lock;
  auto found = MessageChannel::FindWindow(name, name);
  // The desktop user's part of root's job: the copy that runs ends first, with its proxy.
  if (found.ok() && IsUserPartJob()) {
    (void)MessageChannel::Post(*found, ui_message_, -10, 0);
    const uint64_t deadline = MonotonicMs() + static_cast<uint64_t>(kUserPartUiEndWait.count());
    while ((found = MessageChannel::FindWindow(name, name)).ok() && MonotonicMs() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (found.ok()) {
      std::fprintf(stderr, "KvUi: the running user interface did not end; this user's part was not done\n");
      exit_code_ = kMaintenanceFailedExitCode;
      return false;
    }
  }
  if (found.ok()) {
    if (!uninstall_from_entry_) {
      // A start by the user asks for the settings; one of the login's (or another
      // program's) finds the copy that runs and leaves the screen as it is.
      if (!automatic_start_) (void)MessageChannel::Post(*found, ui_message_, kShowSettingsCode, 0);
      return false;
    }
    if (MessageChannel::IsWindow(*found)) (void)MessageChannel::Post(*found, ui_message_, -10, 0);
    Sleep(static_cast<uint32_t>(kUninstallHandOverWait.count()));
  }
  auto notifier = KvrNotifier::Create([this](const WindowMessage& m) { return OnWindowMessage(m); });
  if (!notifier.ok()) return false;
  notifier_ = std::move(*notifier);
  return true;
}

bool CUiApp::HasMaintenanceSwitch(const std::vector<std::string>& args) {
  std::string all;
  for (const auto& a : args) all += Upper(a) + " ";
  return all.find("INSTALL") != std::string::npos || all.find("REGSERVER") != std::string::npos;
}

bool CUiApp::ParseCommandLine() {
  const size_t first = command_line_.find_first_of("-/");
  std::string text = first == std::string::npos ? std::string() : Upper(command_line_.substr(first + 1));
  const std::string whole = Upper(command_line_);
  silent_ = whole.find("/SILENT") != std::string::npos;

  auto cut = [&text](std::string_view word) {
    size_t pos = text.find(word);
    if (pos == std::string::npos) return false;
    text.erase(pos, word.size());
    return true;
  };

  bool result = true;
  (void)cut("DISABLE");
  if (cut("UNREGSERVER")) result = false;
  if (cut("REGSERVER")) result = false;
  if (size_t pos = text.find("UNINSTALL"); pos != std::string::npos) {
    const bool with_messages = text.find("/KVUI") != std::string::npos;
    text.erase(pos, 9);
    maintenance_ = true;
    bool removed = false;
    if (with_messages) {
      AddTrayIcon();
      uninstall_under_way_ = true;
      removed = ports_.maintenance && ports_.maintenance->Maintain(MaintainJob::kUninstall, true);
      uninstall_under_way_ = false;
      RemoveTrayIcon();
    } else {
      quiet_ = true;  // no restart of the computer from an uninstall without messages
      removed = ports_.maintenance && ports_.maintenance->Maintain(MaintainJob::kUninstall, false);
    }
    if (!removed) exit_code_ = kMaintenanceFailedExitCode;
    quiet_ = false;
    result = false;
  }
  if (cut("INSTALL")) {
    maintenance_ = true;
    enable_after_install_ = whole.find("DISABLE") == std::string::npos;
    std::error_code ec;
    const bool restart_pending = std::filesystem::exists(PendingRenamesFile(), ec);
    const bool ok = ports_.maintenance && ports_.maintenance->Maintain(MaintainJob::kInstall, true);
    if (ok) {
      CUiRegistry key(0);
      try {
        if (key.Open(ProductKey(), true)) key.SetDword("InstallStatus", 1);
      } catch (const CUiRegException&) {
      }
    }
    if (!ok) exit_code_ = kMaintenanceFailedExitCode;
    // The install job ends here, so that setup is not held; on success the normal user
    // interface goes on as a new process of the same user, never as root.
    if (ok && !restart_pending && ::geteuid() != 0) {
      // The installed user-interface program beside this one; a host that merely runs
      // the job in-process (not the program itself) has none, and starts nothing.
      ProcessStart start;
      start.program = ProgramFolder() / kUiProgramName;
      start.working_dir = ProgramFolder();
      // In the desktop session the user interface ran in before setup stopped it (setup
      // itself may run without a display).
      start.env = HandedOverSession();
      std::error_code ec;
      if (!std::filesystem::is_regular_file(start.program, ec)) {
        std::fprintf(stderr, "KvUi: no user interface program at %s\n", start.program.c_str());
      } else if (!HasDisplay(start.env)) {
        // A user interface nobody can see would stand in the way of the one the next
        // login starts. What runs, and what starts the tray.
        const bool autostart = (ProductSettings::Load().desktopTargets & kDesktopAutostart) != 0;
        const bool proxy = ports_.model && ports_.model->IsProxyRunning();
        std::fprintf(stderr, "KvUi: installed; there is no display to show the tray on. %s %s\n",
                     proxy ? "The proxy runs meanwhile, without the tray." : "Nothing of it runs now.",
                     autostart ? "The tray starts at your next login (autostart entry), or when you start the "
                                 "program below in your desktop session:"
                               : "No autostart entry was written (desktop effects off): the tray starts when you "
                                 "start this program in your desktop session:");
        std::fprintf(stderr, "KvUi:   %s\n", start.program.c_str());
      } else {
        // This job's window goes first: a new copy that found it would hand over to a
        // process that is ending, and none would run.
        notifier_.reset();
        if (auto ui = Process::Start(start); !ui.ok())
          std::fprintf(stderr, "KvUi: cannot start the user interface: %s\n", ui.error().message().c_str());
      }
    }
    result = false;
  }
  return result;
}

void CUiApp::StartUi() {
  StartInstanceChannel();
  ReadProfile();
  switches_file_stamp_ = profile_.Stamp();

  if (ports_.model) {
    LoadMenuIcon();
    const std::string text = profile_.GetMenuText();
    const std::string url = profile_.GetMenuUrl();
    if (!text.empty() && !url.empty() && !menu_icon_path_.empty())
      ports_.model->SetBrowserMenuItem(text, url, menu_icon_path_);
    else
      ports_.model->RemoveBrowserMenuItem();
  }

  if (!maintenance_) {
    AddTrayIcon();
    UpdateTrayIcon();
  }

  CUiRegistry key(0);
  if (key.Open(ProductKey(), enable_after_install_ ? false : true)) {
    try {
      if (enable_after_install_) {
        (void)key.GetDword("InstallStatus");
        install_status_pending_ = true;
        key.DeleteValue("InstallStatus");
      } else {
        key.SetDword("InstallStatus", 1);
      }
    } catch (const CUiRegException&) {
    }
  }

  CheckProxyStartState();
  if (ports_.timed_jobs) ports_.timed_jobs->Start();
  install_status_pending_ = false;
  PublishInstanceState(true);
}

void CUiApp::CheckProxyStartState() {
  std::string state;
  CUiRegistry key(2);
  if (key.Open(ProductKey(), false)) {
    try {
      state = key.GetString("State");
    } catch (const CUiRegException&) {
    }
    key.DeleteValue("Status");
  }
  if (!state.empty()) {
    if (ports_.model) ports_.model->StartProxy();
  } else if (notifier_) {
    (void)MessageChannel::Post(notifier_->id(), ui_message_, kNewUserProfileCode, 0);
  }
}

int CUiApp::ExitInstance() {
  CloseChannel(false);
  if (ports_.timed_jobs) ports_.timed_jobs->Stop();
  profile_.Clear();
  timers_.Stop(kAnimationTimer);
  notifier_.reset();
  return exit_code_;
}

bool CUiApp::IsFeatureEnabled(std::string_view name) const {
  const std::string key = Lower(name);
  if (modules_read_) {
    auto it = features_.find(key);
    return it != features_.end() && it->second;
  }
  for (const auto& f : kBuiltInFeatures)
    if (key == f.name) return f.on;
  return false;
}

bool CUiApp::IsBusy() const { return (ports_.sheet && ports_.sheet->IsModal()) || uninstall_under_way_; }

int CUiApp::MessageBox(const std::string& prompt_id, const std::string& text, uint32_t style, uint32_t help) {
  if (uninstall_from_entry_) style |= kMbSystemModal;
  Prompt p{prompt_id, text, GetBrand().GetProductName(), style, help};
  return CurrentPromptService().Ask(p) == PromptAnswer::kYes ? 1 : 2;
}

int CUiApp::RestartWindows() {
  if (quiet_) return quiet_;
  // The product hive's folder: product programs may write there when installed.
  const auto file = ProductStateFolder() / "restart-requested";
  (void)WriteFileAtomically(file, std::to_string(CalendarNowMs() / 1000) + "\n");
  MessageBox("restart-requested",
             "The computer must be restarted to complete the operation. Please restart it when you are ready.",
             kMbOk | kMbIconInformation);
  return 1;
}

bool CUiApp::StartProxyWithRetry() {
  if (!ports_.model) return false;
  for (int i = 0; i < 3; ++i)
    if (ports_.model->StartProxy()) return true;
  return false;
}

void CUiApp::StopProxy(bool force) {
  if (!ports_.model) return;
  // Another copy that still has the product enabled keeps the proxy.
  if (CountActiveInstances() > 0 && !force) return;
  for (int i = 0; i < 10; ++i)
    if (ports_.model->StopProxy(force)) break;
}

void CUiApp::Shutdown(bool stop) {
  if (stop) {
    StopProxy(true);
    RemoveTrayIcon();
    if (ports_.tray) ports_.tray->ClosePopups();
  }
  quit_(exit_code_);
}

void CUiApp::ApplyFeatureSwitches() {
  if (ports_.model)
    ports_.model->ApplyFeatureSwitches(IsFeatureEnabled("Acceleration"), IsFeatureEnabled("AdBlock"),
                                       IsFeatureEnabled("Protection"));
}

void CUiApp::RecreateTrayIcon() {
  // Only an icon that a tray host lost comes back; one that shows stays as it is.
  if (maintenance_ || !tray_added_ || (ports_.tray && !ports_.tray->NeedsReAdding())) return;
  RemoveTrayIcon();
  AddTrayIcon();
}

void CUiApp::LoadMenuIcon() {
  if (menu_icon_loaded_) return;
  // The proxy stores the icon of an address under the product's own name.
  if (profile_.GetMenuIcon().find('/') == std::string::npos) return;
  std::error_code ec;
  const auto file = DataFolder() / kMenuIconFile;
  if (!std::filesystem::is_regular_file(file, ec)) return;
  menu_icon_path_ = file.string();
  menu_icon_loaded_ = true;
}

void CUiApp::ReadProfile() {
  profile_.LoadFromFile();
  features_.clear();
  modules_read_ = profile_.HasSection("[modules]");
  std::list<std::string> keys;
  profile_.GetSectionKeys("[modules]", keys);
  for (const auto& k : keys) features_[Lower(k)] = profile_.IsModuleEnabled(k);
  if (ports_.sheet) ports_.sheet->ShowFeaturePages();
}

std::vector<TrayMenuItem> CUiApp::BuildTrayMenu() {
  ReadProfile();
  LoadMenuIcon();
  const bool active = IsProductActive();
  // Not installed: nothing can be enabled or disabled until Repair (or setup) installs.
  const bool installed = !ports_.model || ports_.model->IsInstalled();
  std::vector<TrayMenuItem> menu;
  const std::string extra = profile_.HasSection("[Interaction]") ? profile_.GetMenuText() : std::string();
  if (extra.size() > 2) {
    menu.push_back(TrayMenuItem{kMenuExtra, extra, true, true, menu_icon_path_});
    menu.push_back({});
  }
  menu.push_back(MenuItem(kMenuEnable, "&Enable", installed && !active && !uninstall_under_way_));
  menu.push_back(MenuItem(kMenuDisable, "&Disable", installed && active));
  menu.push_back(MenuItem(kMenuUninstall, "&Un-install", true));
  menu.push_back(MenuItem(kMenuRepair, "&Repair", true));
  menu.push_back({});
  menu.push_back(MenuItem(kMenuSettings, "&Settings", true));
  menu.push_back(MenuItem(kMenuStatus, "S&tatus", true));
  menu.push_back({});
  menu.push_back(MenuItem(kMenuHelp, "&Help", true));
  menu.push_back(MenuItem(kMenuAbout, "&About", true));
  return menu;
}

bool CUiApp::IsProductActive() const {
  return ports_.model && ports_.model->IsInstalled() && ports_.model->IsActive();
}

void CUiApp::UpdateTrayIcon() {
  if (!ports_.tray || !tray_added_) return;
  TrayModel m;
  // A product that is not installed shows so, whatever this user's state says.
  const bool installed = !ports_.model || ports_.model->IsInstalled();
  const bool status_ok = installed && (!ports_.model || ports_.model->IsStatusOk());
  if (animating_) {
    m.image = 2 + animation_frame_;
    animation_frame_ = (animation_frame_ + 1) % 3;
  } else {
    m.image = (!status_ok && !IsProductActive()) ? 1 : 0;
  }
  std::string tip = std::string(GetBrand().GetShortName()) + ": ";
  if (!status_ok) tip += LoadResString(1129) + (installed ? ports_.model->GetStatusText() : kNotInstalledText) + " ";
  if (ports_.model && ports_.model->ShowsSpeed()) {
    const std::string speed = ports_.model->GetSpeedText();
    if (!speed.empty()) tip += LoadResString(1130) + speed + " ";
  }
  m.tip = CutUtf8(std::move(tip), TrayModel::kMaxTipChars);
  ports_.tray->Update(m);
}

void CUiApp::SetTrayAnimation(bool on) {
  if (on && !animating_) animation_frame_ = 0;
  animating_ = on;
  UpdateTrayIcon();
  if (channel_ && channel_->busy != on) {
    channel_->busy = on;
    channel_->Store();
    channel_->NotifyOthers();
  }
}

void CUiApp::StopTrayAnimation() {
  timers_.Stop(kAnimationTimer);
  SetTrayAnimation(false);
}

void CUiApp::AddTrayIcon() {
  if (tray_added_ || !tray_allowed_) return;
  if (ports_.tray) ports_.tray->AddIcon();
  tray_added_ = true;
}

void CUiApp::RemoveTrayIcon() {
  if (!tray_added_) return;
  if (ports_.tray) ports_.tray->RemoveIcon();
  tray_added_ = false;
}

bool CUiApp::PassesParentalGate() {
  if (!ports_.parental || !ports_.parental->AppliesToCurrentUser()) return true;
  return ports_.parental->AskPassword();
}

int64_t CUiApp::OnWindowMessage(const WindowMessage& message) {
  if (message.message == kWmUser) {
    // Setup asks for this program's path: the window's next text answer gives it.
    if (notifier_) startProc(0, kWmUser, reinterpret_cast<intptr_t>(&notifier_->window()));
    return 0;
  }
  if (message.message != ui_message_) return 0;
  const CodeEntry* entry = FindCode(message.wparam);
  if (!entry || !entry->handler) return 0;
  if (entry->parental_gate && !PassesParentalGate()) return 0;
  if (entry->busy) SetDialogBusy(true);
  (this->*entry->handler)(message.lparam);
  if (entry->busy) SetDialogBusy(false);
  if (entry->hide) busy_with_sheet_ = false;
  return 0;
}

std::string CUiApp::ResolveHostAddresses(const std::string& host, std::chrono::milliseconds timeout) {
  // The resolver may take longer than the sender waits: it runs on a thread of its own,
  // which is left to finish alone when the time is up.
  struct Shared {
    std::mutex mu;
    std::condition_variable done_cv;
    bool done = false;
    std::vector<uint32_t> addresses;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host] {
    auto r = net::LookupHost(host);
    std::lock_guard<std::mutex> lock(shared->mu);
    if (r.ok()) shared->addresses = *r;
    shared->done = true;
    shared->done_cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mu);
  if (!shared->done_cv.wait_for(lock, timeout, [&] { return shared->done; })) return {};
  std::string out;
  for (uint32_t a : shared->addresses) {
    uint32_t stored = htonl(a);  // the bytes in network order, read as a number of this machine
    out += std::to_string(static_cast<unsigned long>(stored)) + ";";
  }
  return out;
}

int CUiApp::CompareItemTexts(const std::string& a, const std::string& b, unsigned flags) {
  int r = (flags & 1) ? strcasecmp(a.c_str(), b.c_str()) : std::strcmp(a.c_str(), b.c_str());
  return r == 0 ? 1 : (r < 0 ? 0 : 2);
}

// ---------------------------------------------------------------------------------
// Code handlers.

void CUiApp::OnShowSettings(int64_t) { ShowSettingsSheet(SheetShow::kNormal); }

void CUiApp::ShowSettingsSheet(SheetShow how) {
  ReadProfile();
  if (leaving_ || busy_with_sheet_ || !ports_.sheet) return;
  ports_.sheet->Show(how);
}

bool CUiApp::CheckProfileChanged() {
  const auto now = CInteractionProfile::StampOf(DataFolder() / CInteractionProfile::kFileName);
  // Against the file as the switches were last applied: the menu and the sheet read it
  // too, and must not hide a change from this check.
  if (now == switches_file_stamp_) return false;
  ReadProfile();
  switches_file_stamp_ = profile_.Stamp();
  ApplyFeatureSwitches();
  if (ports_.timed_jobs) ports_.timed_jobs->OnProfileReloaded();
  return true;
}

void CUiApp::OnShowAllPages(int64_t) {
  AddTrayIcon();
  ReadProfile();
  if (leaving_ || busy_with_sheet_ || !ports_.sheet) return;
  ports_.sheet->Show(SheetShow::kAllPages);
}

void CUiApp::OnShowStatus(int64_t) {
  if (ports_.model) ports_.model->ReloadStatus();
  UpdateTrayIcon();
}

void CUiApp::OnRereadSettings(int64_t) {
  if (ports_.model) ports_.model->RereadSettings();
}

void CUiApp::OnShowSpeed(int64_t value) {
  if (ports_.model) ports_.model->SetSpeed(static_cast<int>(value));
  if (channel_ && channel_->speed != static_cast<uint32_t>(value)) {
    channel_->speed = static_cast<uint32_t>(value);
    channel_->Store();
    channel_->NotifyOthers();
  }
}

void CUiApp::OnStop(int64_t) {
  leaving_ = true;
  Shutdown(true);
}

void CUiApp::OnRepair(int64_t mode) {
  if (ports_.maintenance) ports_.maintenance->RepairFromWizard(mode);
}

void CUiApp::OnEnable(int64_t) {
  if (ports_.maintenance) ports_.maintenance->SetAccelerationEnabled(true, false);
}

void CUiApp::OnDisable(int64_t) {
  if (timers_.IsRunning(kAnimationTimer)) StopTrayAnimation();
  if (ports_.maintenance) ports_.maintenance->SetAccelerationEnabled(false, true);
}

void CUiApp::OnRestartProxy(int64_t) {
  if (!ports_.model) return;
  for (int i = 0; i < 3; ++i)
    if (ports_.model->RestartProxy()) return;
}

void CUiApp::OnNewUserProfile(int64_t) {
  if (ports_.model && !ports_.model->IsInstalled()) {
    // Nothing can be enabled before the product is installed: say so, and how.
    const char* name = GetBrand().GetProductName();
    UiLog(std::string("the product is not installed: it cannot be enabled for this user"));
    MessageBox("not-installed",
               FormatText("%s is not installed on this computer, so it cannot be enabled.\n\nTo install it, run its "
                          "setup (KvrSetup), or choose \"Repair\" in the menu of its icon to install it from the "
                          "folder of this program.",
                          {name}),
               kMbOk | kMbIconInformation);
    UpdateTrayIcon();
    return;
  }
  bool yes = ports_.parental && ports_.parental->AppliesToCurrentUser();
  if (!yes) {
    Prompt p{"1134", FormatResString(1134, {GetBrand().GetProductName()}), GetBrand().GetProductName(),
             kMbYesNo | kMbIconQuestion};
    yes = CurrentPromptService().Ask(p) == PromptAnswer::kYes;
    if (leaving_) return;  // the program ends while the question was open: no answer
  }
  CUiRegistry key(2);
  try {
    if (key.Open(ProductKey(), true)) key.SetString("State", LoadResString(yes ? 1152 : 1151));
  } catch (const CUiRegException&) {
  }
  if (yes) {
    if (ports_.maintenance) ports_.maintenance->SetAccelerationEnabled(true, true);
  } else if (ports_.model) {
    ports_.model->ReloadStatus();
  }
}

namespace {

std::string ReadProductMsg(const std::string& key_path) {
  CUiRegistry key(0);
  if (!key.Open(key_path, false)) return {};
  try {
    return key.GetString("Msg");
  } catch (const CUiRegException&) {
    return {};
  }
}

}  // namespace

void CUiApp::OnSoftwareConflict(int64_t) {
  if (warning_on_screen_) {
    if (ports_.tray) ports_.tray->BringPopupForward();
    return;
  }
  const std::string msg = ReadProductMsg(ProductKey());
  const Brand& b = GetBrand();
  warning_on_screen_ = true;
  Prompt p{"1137", FormatResString(1137, {b.GetShortName(), b.GetShortName(), b.GetProductName(), msg}),
           b.GetProductName(), kMbOk | kMbIconError};
  CurrentPromptService().Ask(p);
  warning_on_screen_ = false;
  if (ports_.tray) ports_.tray->ClosePopups();
  if (ports_.maintenance) ports_.maintenance->SetAccelerationEnabled(false, true);
}

void CUiApp::OnUnsupportedOperation(int64_t) {
  if (warning_on_screen_) {
    if (ports_.tray) ports_.tray->BringPopupForward();
    return;
  }
  const std::string msg = ReadProductMsg(ProductKey());
  const Brand& b = GetBrand();
  const char* n = b.GetProductName();
  warning_on_screen_ = true;
  Prompt p{"1138", FormatResString(1138, {b.GetShortName(), n, msg, n, n, n}), n, kMbYesNo | kMbIconQuestion};
  const bool yes = CurrentPromptService().Ask(p) == PromptAnswer::kYes;
  warning_on_screen_ = false;
  if (!yes) return;
  if (ports_.tray) ports_.tray->ClosePopups();
  if (ports_.maintenance) ports_.maintenance->SetAccelerationEnabled(false, true);
}

void CUiApp::OnResolveHost(int64_t) {
  CUiRegistry key(0);
  if (!key.Open(ProductKey(), false)) return;
  std::string host;
  try {
    host = key.GetString("Host");
  } catch (const CUiRegException&) {
    return;
  }
  if (host.empty()) return;
  const std::string names = ResolveHostAddresses(host, kResolveTimeout);
  try {
    key.SetString("HostNames", names);
  } catch (const CUiRegException&) {
  }
}

void CUiApp::OnPopupSuppressed(int64_t value) {
  if (ports_.model) ports_.model->CountSuppressedPopup(value < 0 ? -1 : 1);
}

void CUiApp::OnActivityOn(int64_t) {
  if (timers_.IsRunning(kAnimationTimer)) return;
  timers_.Start(kAnimationTimer, kAnimationPeriod, [this] { UpdateTrayIcon(); });
  SetTrayAnimation(true);
}

void CUiApp::OnActivityOff(int64_t) { StopTrayAnimation(); }

void CUiApp::OnSetPlus(int64_t value) {
  if (!ports_.model || value == ports_.model->GetKillPopupsChoice()) return;
  ports_.model->ApplyKillPopupsChoice(static_cast<int>(value));
  if (ports_.sheet) ports_.sheet->DestroyWindow();
}

void CUiApp::OnProfileChanged(int64_t) { ReadProfile(); }

void CUiApp::OnMailNotice(int64_t) {
  // A maintenance job leaves them to the user interface that follows it.
  if (!maintenance_) mail_notices_.TakeAndShow();
}

void CUiApp::OnRunUpdate(int64_t) {
  if (ports_.maintenance) ports_.maintenance->RunUpdate("");
}

}  // namespace kv
