// A receiving user interface for tests: the shell's real application object, hidden
// window and notification handling, with recording stand-ins of the model, tray, sheet,
// maintenance and parental control that log into $KV_ROOT/harness.log.
//
// Environment: KV_PROMPT_ANSWERS (answers file, required: every box is scripted),
// KVUI_HARNESS_PROMPT_HOLD_MS (how long a box stays "on screen", the event loop
// running), KVUI_HARNESS_PARENTAL=1 (parental control applies to the user),
// KVUI_HARNESS_PASSWORD_OK=1, KVUI_HARNESS_RESTART_FAILS=1, KVUI_HARNESS_MAINTAIN_FAILS=1,
// KVUI_HARNESS_PROXY_FOLDER (the folder of a real KvClient that the proxy calls drive),
// KVUI_HARNESS_REAL_TRAY=1 (the real tray icon and its menu, on a display).
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "KvUi/shell/CMainDlg.h"
#include "KvUi/shell/CUiApp.h"
#include "KvUi/shell/QtTray.h"
#include "KvUi/shell/UrlOpener.h"
#include "KvUi/shell/PromptService.h"
#include "KvUi/shell/ProxyControl.h"
#include "KvUi/shell/TimerService.h"
#include "KvUi/shell/WindowLook.h"
#include "platform/Paths.h"
#include "tests/KvUi/RecordingPorts.h"

namespace {

// Descriptor of harness.log. It is -1 until main opens it, and stays -1 if that open fails, in
// which case Log drops every line.
int g_log = -1;

void Log(const std::string& line) {
  // The newline is added first so that each line goes out in a single write call; the result of
  // the write is discarded.
  std::string l = line + "\n";
  if (g_log >= 0) (void)!::write(g_log, l.data(), l.size());
}

// Only the exact value "1" counts; an unset variable, an empty one or any other text reads as off.
bool EnvOn(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string(v) == "1";
}

class LoggingTimers : public kv::TimerService {
 public:
  // Each call is logged and then forwarded to a QtTimerService; IsRunning and SingleShot are
  // forwarded without a log line.
  void Start(int id, std::chrono::milliseconds interval, Callback cb) override {
    Log("timer start " + std::to_string(id) + " " + std::to_string(interval.count()));
    real_.Start(id, interval, std::move(cb));
  }
  void StartOnce(int id, std::chrono::milliseconds delay, Callback cb) override {
    Log("timer once " + std::to_string(id) + " " + std::to_string(delay.count()));
    real_.StartOnce(id, delay, std::move(cb));
  }
  void Stop(int id) override {
    // The log line is written only when the timer was running, so stopping an idle timer leaves
    // nothing in the log.
    if (real_.IsRunning(id)) Log("timer stop " + std::to_string(id));
    real_.Stop(id);
  }
  bool IsRunning(int id) const override { return real_.IsRunning(id); }
  void SingleShot(std::chrono::milliseconds d, Callback cb) override { real_.SingleShot(d, std::move(cb)); }

 private:
  kv::QtTimerService real_;
};

// The real tray, its calls logged too.
class LoggingTray : public kv::ITray {
 public:
  // Holds a reference to the real tray, which must outlive this object; in main the real tray is
  // declared first in the same block.
  explicit LoggingTray(kv::QtTray& real) : real_(real) {}
  void AddIcon() override { Log("tray add"), real_.AddIcon(); }
  void RemoveIcon() override { Log("tray remove"), real_.RemoveIcon(); }
  void Update(const kv::TrayModel& m) override {
    Log("tray update " + std::to_string(m.image) + " " + m.tip);
    real_.Update(m);
  }
  // Not forwarded to the real tray and not logged.
  void ClosePopups() override {}
  void BringPopupForward() override {}

 private:
  kv::QtTray& real_;
};

class LoggingOpener : public kv::IUrlOpener {
 public:
  // Logs the URL and reports success without opening anything.
  bool Open(const std::string& url) override {
    Log("open " + url);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication qt(argc, argv);
  kv::WindowLook::Install();
  const std::string root = kv::RootOverride();
  if (root.empty()) {
    std::fprintf(stderr, "KV_ROOT must be set\n");
    return 2;
  }
  // Appending means that runs under the same root add to one log.
  g_log = ::open((root + "/harness.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

  std::string error;
  auto answers_path = kv::PromptAnswers::PathFromEnvironment();
  // Without an answers path an empty answer set is parsed; if Load fails, `error` holds the
  // message printed below.
  auto answers = answers_path ? kv::PromptAnswers::Load(*answers_path, &error) : kv::PromptAnswers::Parse("");
  if (!answers.ok()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  kv::ScriptedPromptService prompts(std::move(*answers));
  prompts.SetTranscript([](const kv::Prompt& p, kv::PromptAnswer a) {
    Log("prompt " + p.id + " " + kv::PromptAnswerName(a) + " " + p.text);
  });
  // An unset variable reads as "0", and atoi also yields 0 for text that is not a number.
  const int hold_ms = std::atoi(std::getenv("KVUI_HARNESS_PROMPT_HOLD_MS") ? std::getenv("KVUI_HARNESS_PROMPT_HOLD_MS") : "0");
  // While a box is shown, a nested event loop runs for hold_ms so that timers and messages keep
  // being handled; with 0 or less it returns at once.
  prompts.SetWhileShown([hold_ms](const kv::Prompt& p) {
    Log("prompt shown " + p.id);
    if (hold_ms <= 0) return;
    QEventLoop loop;
    QTimer::singleShot(hold_ms, &loop, &QEventLoop::quit);
    loop.exec();
  });
  kv::InstallPromptService(&prompts);

  kvtest::RecordingPorts ports(Log);
  ports.parental_applies = EnvOn("KVUI_HARNESS_PARENTAL");
  ports.password_ok = EnvOn("KVUI_HARNESS_PASSWORD_OK");
  ports.restart_ok = !EnvOn("KVUI_HARNESS_RESTART_FAILS");
  ports.maintain_ok = !EnvOn("KVUI_HARNESS_MAINTAIN_FAILS");
  std::unique_ptr<kv::ProxyControl> proxy;
  if (const char* folder = std::getenv("KVUI_HARNESS_PROXY_FOLDER"); folder && *folder) {
    proxy = std::make_unique<kv::ProxyControl>(folder);
    ports.proxy = proxy.get();
  }

  LoggingTimers timers;
  LoggingOpener opener;
  int code = 0;
  {
    std::unique_ptr<kv::CUiApp> app;
    std::unique_ptr<kv::CMainDlg> dialog;
    // These callbacks dereference `app` and `dialog`, which are still empty here and are only
    // assigned after the tray is built, so no callback may run before then.
    kv::QtTray real_tray({.build_menu = [&] { return app->BuildTrayMenu(); },
                          .on_command =
                              [&](int id) {
                                Log("command " + std::to_string(id));
                                dialog->OnCommand(id, true);
                              },
                          .is_busy = [&] { return app->IsBusy(); },
                          .on_double_click = [&] { dialog->OnTrayDoubleClick(); }});
    LoggingTray logging_tray(real_tray);
    kv::UiPorts p = ports.Ports();
    // Only with KVUI_HARNESS_REAL_TRAY=1 does the app get the logged real tray; otherwise the tray
    // from the recording ports stays.
    if (EnvOn("KVUI_HARNESS_REAL_TRAY")) p.tray = &logging_tray;
    app = std::make_unique<kv::CUiApp>(p, timers);
    dialog = std::make_unique<kv::CMainDlg>(*app, p, opener, timers);
    std::vector<std::string> args(argv + 1, argv + argc);
    // If InitInstance fails, no event loop runs and `code` stays 0 unless ExitInstance returns
    // nonzero.
    if (app->InitInstance(args)) {
      dialog->OnInitDialog(true);
      Log("ready");
      code = qt.exec();
    }
    // OnDestroy and ExitInstance run whether or not initialisation succeeded, and a nonzero
    // ExitInstance result replaces the event loop's code.
    dialog->OnDestroy();
    if (int e = app->ExitInstance()) code = e;
  }
  Log("exit " + std::to_string(code));
  kv::InstallPromptService(nullptr);
  return code;
}
