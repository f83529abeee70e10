// KvUi: the user-interface program.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "KvUi/settings/CModel.h"
#include "KvUi/settings/ShellProxyControl.h"
#include "KvUi/settings/pcontrol/ParentalAdminWindow.h"
#include "KvUi/settings/pcontrol/ParentalDialogs.h"
#include "KvUi/settings/pcontrol/ShellParentalControl.h"
#include "KvUi/settings/sheet/CKvrlnProperties.h"
#include "KvUi/settings/sheet/UiSheetHost.h"
#include "KvUi/settings/tuner/Tuner.h"
#include "KvUi/shell/CKvInetSpy.h"
#include "KvUi/shell/CMainDlg.h"
#include "KvUi/shell/CMaintenance.h"
#include "KvUi/shell/CUiApp.h"
#include "KvUi/shell/KvpUtils.h"
#include "KvUi/shell/LazySettingsSheet.h"
#include "KvUi/shell/ModelPorts.h"
#include "KvUi/shell/PromptService.h"
#include "KvUi/shell/ProxyControl.h"
#include "KvUi/shell/QtTray.h"
#include "KvUi/shell/TimerService.h"
#include "KvUi/shell/UiLog.h"
#include "KvUi/shell/UrlOpener.h"
#include "KvUi/shell/WebPageLoader.h"
#include "KvUi/shell/WindowLook.h"
#include "KvUi/spyware/CScanDialogs.h"
#include "KvUi/spyware/CSpywarePage.h"
#include "common/Brand.h"
#include "platform/Paths.h"

namespace {

int g_term_pipe[2] = {-1, -1};

void OnTerm(int) {
  char c = 1;
  (void)!::write(g_term_pipe[1], &c, 1);
}

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

int main(int argc, char** argv) {
  // Started without a display (setup run from ssh or a script, a job of root's): the
  // jobs still run, without windows, instead of Qt ending the program. Only this
  // program is told so: what it starts still sees that there is no display.
  const bool no_display = !IsSet("QT_QPA_PLATFORM") && !IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY");
  std::vector<char*> qt_args(argv, argv + argc);
  char platform_switch[] = "-platform", offscreen[] = "offscreen";
  if (no_display) qt_args.insert(qt_args.begin() + 1, {platform_switch, offscreen});
  int qt_argc = static_cast<int>(qt_args.size());
  qt_args.push_back(nullptr);
  QApplication qt(qt_argc, qt_args.data());
  kv::WindowLook::Install();
  argc = qt_argc;
  argv = qt_args.data();
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Root's runs (the administrator's window, a refused start) keep their notices on
  // stderr: root writes nothing into a folder that the environment may name in a
  // user's home.
  const bool parental_admin = kv::IsParentalAdminSwitch(args);
  const bool refused_root = kv::IsRootOfInstalledMachine() && !kv::CUiApp::HasMaintenanceSwitch(args);
  if (!parental_admin && !refused_root) {
    kv::RouteNoticesToUiLog();
    if (no_display) kv::UiLog("no display: runs without windows");
  }
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(kv::GetBrand().GetProductName());

  std::string error;
  auto prompts = kv::CreatePromptServiceFromEnvironment(&error);
  if (!prompts) {
    std::fprintf(stderr, "KvUi: %s\n", error.c_str());
    return 2;
  }
  kv::InstallPromptService(prompts.get());

  // The administrator's parental-control settings: the page alone, no tray, no proxy.
  if (parental_admin) {
    const int code = kv::RunParentalAdministration();
    kv::CPControlSettings::ReleaseInstance();
    kv::InstallPromptService(nullptr);
    return code;
  }
  // Root runs the machine's part of the maintenance jobs, never the user interface of a
  // desktop user: that would enable the product for root and start a proxy as root.
  if (refused_root) {
    std::fprintf(stderr,
                 "KvUi: the user interface runs for each desktop user, not as root. The administrator's settings of "
                 "parental control: %s /PARENTAL\n",
                 kv::ProgramPath().c_str());
    kv::InstallPromptService(nullptr);
    return 1;
  }

  kv::ProxyControl proxy;
  kv::ShellProxyControl model_proxy(proxy);
  kv::CModel& model = kv::GetModel();
  model.SetProxyControl(&model_proxy);
  kv::Tuner tuner;
  model.SetTuner(&tuner);
  kv::ModelPorts model_ports(model);
  kv::DesktopUrlOpener opener;
  kv::KvpUtils kvputils;
  kv::QtTimerService timers;

  std::unique_ptr<kv::CUiApp> app;
  std::unique_ptr<kv::CMainDlg> dialog;

  // The timed jobs: configuration refresh, upgrade offer, interaction windows, store check.
  kv::CKvInetSpy::Ports spy_ports;
  spy_ports.model = &model_ports;
  spy_ports.proxy = &proxy;
  spy_ports.feature_enabled = [&](std::string_view name) { return app && app->IsFeatureEnabled(name); };
  spy_ports.opener = &opener;
  spy_ports.web_pages = kv::LoadedWebPages();  // the web engine loads with the first web dialog
  kv::CKvInetSpy spy(spy_ports, timers);
  kv::QtTray::Callbacks tray_callbacks;
  tray_callbacks.build_menu = [&] { return app->BuildTrayMenu(); };
  tray_callbacks.on_command = [&](int id) { dialog->OnCommand(id, true); };
  // While a command or a code runs, its box comes forward instead of a menu.
  tray_callbacks.is_busy = [&] { return app->IsBusy() || app->IsDialogBusy(); };
  tray_callbacks.on_double_click = [&] { dialog->OnTrayDoubleClick(); };
  tray_callbacks.main_window = [&]() -> QWidget* { return dialog.get(); };
  // Without a tray host the main window stands in for the icon, once the user interface
  // runs (not for a maintenance job of the command line), and only when no host came
  // within a few seconds: at login the panel often comes up after the programs.
  bool ui_started = false, tray_missing = false;
  tray_callbacks.on_no_tray_host = [&] {
    tray_missing = true;
    if (ui_started && dialog) dialog->WaitForTrayHost();
  };
  tray_callbacks.on_tray_host_changed = [&](bool available) {
    if (ui_started && dialog && app && app->tray_added()) dialog->OnTrayHostChanged(available);
  };
  kv::QtTray tray(tray_callbacks);

  // The settings sheet: built when first shown, kept for the program's life.
  kv::UiSheetHost sheet_host([&] { return app.get(); }, [&](int id) {
    if (dialog) dialog->OnCommand(id, false);
  });
  // The spyware scanner: its page on the sheet, its buttons on the Tools page.
  kv::QtScanDialogs scan_dialogs;
  kv::CSpywareScanner::Options scan_options;
  for (int i = 0; i < argc; ++i) scan_options.commandLine += std::string(i ? " " : "") + argv[i];
  kv::CSpywareScanner scanner(model, kv::DataFolder(), scan_dialogs, scan_options);
  kv::SheetExtraPages extra;
  extra.antiSpyware = [&](QWidget* parent) { return new kv::CSpywarePage(scanner, parent); };
  extra.scanner = &scanner;
  // Parental control: its page on the sheet, editable with machine rights only.
  kv::QtParentalDialogs parental_dialogs;
  extra.parentalControl = [&](QWidget* parent) -> kv::CCustomPage* {
    return new kv::CParentalControlPage(kv::CPControlSettings::GetInstance(), model, parental_dialogs,
                                        kv::CanOpenMachineKeys(), parent);
  };
  kv::LazySettingsSheet sheet([&] { return std::make_unique<kv::CKvrlnProperties>(sheet_host, model, extra); });
  // The parent's password before the tray's and the main dialog's guarded commands.
  // Unattended runs cannot type it.
  const bool interactive = dynamic_cast<kv::QtPromptService*>(prompts.get()) != nullptr;
  kv::ShellParentalControl parental(parental_dialogs, kv::CPControlSettings::GetProductKeyName(),
                                    kv::CurrentAccountName(), interactive);
  model.SetParentalControlPwd(&parental);

  kv::UiPorts ports;
  ports.model = &model_ports;
  ports.tray = &tray;
  ports.sheet = &sheet;
  ports.timed_jobs = &spy;
  ports.parental = &parental;
  int code = 0;
  app = std::make_unique<kv::CUiApp>(ports, timers);
  kv::ModelInstallActions install_actions(model);
  kv::SetupWizards wizards(model);
  kv::CheckedUpdate checked_update;
  kv::CMaintenance maintenance(*app, ports, kv::MaintenancePorts{&install_actions, &wizards, &checked_update});
  app->SetMaintenance(&maintenance);
  ports.maintenance = &maintenance;
  // Root's maintenance jobs (setup's, the uninstall entry's with sudo) run in the desktop
  // user's session: the tray there is the user's, and root puts no icon of its own in it.
  app->SetTrayAllowed(!(::geteuid() == 0 && kv::CUiApp::HasMaintenanceSwitch(args)));
  kv::UiAppBridge bridge(*app);
  model.SetApp(&bridge);
  (void)model.LoadFromRegistry();
  (void)scanner.LoadOptions();
  scanner.StartThreadIfNeeded();
  dialog = std::make_unique<kv::CMainDlg>(*app, ports, opener, timers, &kvputils);
  dialog->SetTrayMenu([&] { tray.ShowMenu(); });

  // The end of the session, and SIGTERM: the proxy is stopped before the program ends.
  QObject::connect(&qt, &QGuiApplication::commitDataRequest, dialog.get(), [&] {
    dialog->OnSessionEnding();
    scanner.OnSessionEnding();
  });
  QObject::connect(&qt, &QCoreApplication::aboutToQuit, dialog.get(), [&] { dialog->OnSessionEnding(); });
  std::unique_ptr<QSocketNotifier> term;
  // SIGTERM can come while the start-up still waits for the proxy in an event loop of
  // its own: the exit then ends only that loop, and the main loop must not begin.
  bool terminated = false;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_term_pipe) == 0) {
    term = std::make_unique<QSocketNotifier>(g_term_pipe[0], QSocketNotifier::Read);
    QObject::connect(term.get(), &QSocketNotifier::activated, &qt, [&] {
      char c;
      (void)!::read(g_term_pipe[0], &c, 1);
      if (terminated) return;
      terminated = true;
      dialog->OnSessionEnding();
      QCoreApplication::exit(0);
    });
    struct sigaction sa = {};
    sa.sa_handler = OnTerm;
    sigaction(SIGTERM, &sa, nullptr);
  }

  if (app->InitInstance(args)) {
    dialog->OnInitDialog(true);
    ui_started = true;
    if (tray_missing) dialog->WaitForTrayHost();
    if (model.IsProxyRunning()) (void)kvputils.MonitorOn();
    if (!terminated) code = QApplication::exec();
  }
  dialog->OnDestroy();
  if (int e = app->ExitInstance()) code = e;
  model.SetApp(nullptr);
  model.SetParentalControlPwd(nullptr);
  dialog.reset();
  app.reset();
  model.SetProxyControl(nullptr);
  kv::InstallPromptService(nullptr);
  kv::CPControlSettings::ReleaseInstance();
  return code;
}
