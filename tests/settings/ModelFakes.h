/*
 * Implements the model's collaborator interfaces (application, tuner, proxy control, views and
 * pages) as recording objects that append one text line per side-effecting call to a CallLog they
 * share by reference. A test then compares that log with an expected call sequence. Most query
 * methods return a constant or a public field the test sets beforehand. FakeProxy also keeps a
 * small running and held-process state that Start and SetExitEvent change. Each fake keeps only a
 * reference to the log, so the log must outlive every fake built on it.
 */
#pragma once
// Recording stand-ins for what the model reaches: the application object, the tuner
// and the proxy control. Each call is one line in a shared log.
#include <string>
#include <vector>

#include "KvUi/settings/IProxyControl.h"
#include "KvUi/settings/ITuner.h"
#include "KvUi/settings/IUiApp.h"
#include "KvUi/settings/ModelObservers.h"

namespace kvtest {

using CallLog = std::vector<std::string>;

class FakeApp : public kv::IUiApp {
 public:
  explicit FakeApp(CallLog& log) : log_(log) {}
  std::string GetProductId() const override { return "tolvenmarkgate_accel"; }
  std::string GetCommandLine() const override { return commandLine; }
  bool IsFeatureEnabled(const std::string&) const override { return true; }
  void AddTrayIcon() override { log_.push_back("app.AddTrayIcon"); }
  void RemoveTrayIcon() override { log_.push_back("app.RemoveTrayIcon"); }
  void RefreshTrayIcon() override { log_.push_back("app.RefreshTrayIcon"); }
  void HandleInstanceNotification() override { log_.push_back("app.HandleInstanceNotification"); }
  bool IsOtherInstanceListed() override { return otherListed; }
  int CountActiveInstances() override { return activeInstances; }
  // The force argument is not recorded, so a log cannot tell forced publishes from ordinary ones.
  void PublishInstanceState(bool force) override { log_.push_back("app.PublishInstanceState"); }
  void TouchInstance() override { log_.push_back("app.TouchInstance"); }
  // The flag is written into the entry as (1) or (0), so tests can check the direction as well as
  // the call.
  void SetInstanceActive(bool on) override { log_.push_back(on ? "app.SetInstanceActive(1)" : "app.SetInstanceActive(0)"); }
  void OnProxyEnded() override { log_.push_back("app.OnProxyEnded"); }

  // Public knobs a test sets to steer GetCommandLine, IsOtherInstanceListed and
  // CountActiveInstances.
  std::string commandLine;
  bool otherListed = false;
  int activeInstances = 0;

 private:
  CallLog& log_;
};

class FakeTuner : public kv::ITuner {
 public:
  explicit FakeTuner(CallLog& log) : log_(log) {}
  void Prepare() override { log_.push_back("tuner.Prepare"); }
  // Logs "tuner.Apply" and reports applyResult; the out-string is never written, so a failure
  // carries no text.
  bool ApplyBrowserSettings(bool, bool, std::string&) override {
    log_.push_back("tuner.Apply");
    return applyResult;
  }
  bool RestoreBrowserSettings(bool, bool, std::string&) override {
    log_.push_back("tuner.Restore");
    return true;
  }
  void ClearProfileCache() override { log_.push_back("tuner.ClearProfileCache"); }
  void ClearUserName() override { log_.push_back("tuner.ClearUserName"); }
  void ApplyScriptErrorSettings() override { log_.push_back("tuner.ScriptErrors"); }
  bool CheckConnectionSettings() override { return true; }
  void SetFtpProxy(bool on) override { log_.push_back(on ? "tuner.FtpProxy(1)" : "tuner.FtpProxy(0)"); }

  // Defaults to success; setting it to false makes every later ApplyBrowserSettings fail until it
  // is reset.
  bool applyResult = true;

 private:
  CallLog& log_;
};

class FakeProxy : public kv::IProxyControl {
 public:
  explicit FakeProxy(CallLog& log) : log_(log) {}
  // Only the file name is logged, so ".../bin/KvClient" is recorded as "proxy.Start KvClient"; the
  // held pid becomes a fixed nonzero value and the process counts as running.
  bool Start(const std::filesystem::path& program) override {
    log_.push_back("proxy.Start " + program.filename().string());
    heldPid = 4242;
    running = true;
    return true;
  }
  int HeldProcessId() const override { return heldPid; }
  // Once running is false, the held pid is cleared here, so a later HeldProcessId reads 0.
  bool IsHeldProcessRunning() override {
    if (!running) heldPid = 0;
    return running;
  }
  // Counts a proxy that another copy started (foreignRunning) as well as the held one.
  bool IsAnyProxyRunning() override { return running || foreignRunning; }
  bool SetExitEvent() override {
    log_.push_back("proxy.SetExit");
    // With endsOnExit false, both flags stay set, which gives a proxy that ignores the exit
    // signal.
    if (endsOnExit) running = foreignRunning = false;
    return true;
  }
  bool SetParametersChanged() override {
    log_.push_back("proxy.ParametersChanged");
    // The notice reports success only while the held proxy runs.
    return running;
  }
  // The timeout is ignored; the test picks the outcome through waitResult.
  kv::ProxyWaitResult WaitForExit(std::chrono::milliseconds) override {
    log_.push_back("proxy.Wait");
    return waitResult;
  }

  int heldPid = 0;
  bool running = false;
  bool foreignRunning = false;
  bool endsOnExit = true;
  kv::ProxyWaitResult waitResult = kv::ProxyWaitResult::kEnded;

 private:
  CallLog& log_;
};

class FakeView : public kv::IModelView {
 public:
  // The template id is what the model reads to decide which views a change concerns; each Refresh
  // is logged under the given name.
  FakeView(CallLog& log, int id, std::string name) : log_(log), id_(id), name_(std::move(name)) {}
  int GetTemplateId() const override { return id_; }
  void Refresh() override { log_.push_back(name_ + ".Refresh"); }

 private:
  CallLog& log_;
  int id_;
  std::string name_;
};

class FakePage : public kv::IModelPage {
 public:
  // window defaults to true; passing false builds a page that reports no window.
  FakePage(CallLog& log, std::string name, bool window = true) : log_(log), name_(std::move(name)), window_(window) {}
  void RefreshFromModel() override { log_.push_back(name_ + ".RefreshFromModel"); }
  bool HasWindow() const override { return window_; }
  // The text is logged inside parentheses, so an empty text reads "name.SetStatusText()".
  void SetStatusText(const std::string& text) override { log_.push_back(name_ + ".SetStatusText(" + text + ")"); }

 private:
  CallLog& log_;
  std::string name_;
  bool window_;
};

}  // namespace kvtest
