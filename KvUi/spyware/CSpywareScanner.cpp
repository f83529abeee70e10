/*
 * The scanner page's logic. Construction routes the database's messages to the user-interface
 * thread, repeats pending removal steps, loads the options and starts the periodic thread when a
 * period is set. Interactive scans and the periodic thread both scan under the recursive page
 * lock. The periodic thread then queues any result with spyware to gui_, so the dialog runs on
 * gui_'s thread. The undo list and "Clear History" both go through the remover's removed-entries
 * list.
 */
#include "KvUi/spyware/CSpywareScanner.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "KvUi/shell/PromptService.h"
#include "KvUi/shell/ResourceStrings.h"
#include "common/Brand.h"
#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"

namespace kv {

namespace {

// True on the thread that owns gui_, which is the thread that constructed the scanner, since gui_
// is made in the constructor.
bool OnGuiThread(const QObject* gui) { return QThread::currentThread() == gui->thread(); }

}  // namespace

CSpywareScanner::CSpywareScanner(CModel& model, std::filesystem::path folder, IScanDialogs& dialogs,
                                 Options options)
    : model_(model),
      dialogs_(dialogs),
      options_(std::move(options)),
      database_(folder),
      remover_(std::make_unique<CSpywareRemover>(folder)),
      gui_(std::make_unique<QObject>()),
      thread_(options_.timing, [this] { return period_.load(); }, [this] { PeriodicScan(); }) {
  // Messages can arrive from the periodic thread, so they are shown directly only on gui_'s thread
  // and otherwise queued to it; the prompt is always asked there.
  database_.SetMessageHandler([this](uint32_t id) {
    if (OnGuiThread(gui_.get()))
      ShowMessage(id);
    else
      QMetaObject::invokeMethod(gui_.get(), [this, id] { ShowMessage(id); }, Qt::QueuedConnection);
  });
  // Repeats the steps kept in retry.dat from an earlier run, before the options are loaded and the
  // thread is started.
  remover_->RetryPending();
  LoadOptions();
  StartThreadIfNeeded();
}

// Stops the thread before the members it calls back into are destroyed.
CSpywareScanner::~CSpywareScanner() { StopThread(); }

void CSpywareScanner::StopThread() { thread_.Stop(); }

void CSpywareScanner::ShowMessage(uint32_t id) {
  Prompt prompt;
  prompt.id = std::to_string(id);
  prompt.text = LoadResString(id);
  prompt.caption = GetBrand().GetProductName();
  prompt.style = kMbOk | kMbIconWarning;
  CurrentPromptService().Ask(prompt);
}

CSpywareScanner::PageOptions CSpywareScanner::LoadOptions() {
  PageOptions o;
  o.periodic = model_.settings.PeriodicScan != 0;
  o.trap = model_.settings.FwKill != 0;
  o.saveLog = model_.settings.SLog != 0;
  // The machine's "Spyware\SLog", where present, decides the log box.
  if (auto key = RegistryKey::Open(RegistryHive::LocalMachine, ProductKeyPath() + "\\Spyware"))
    if (auto slog = key->GetDword("SLog")) o.saveLog = *slog != 0;
  // period_ takes the model's raw value, so any nonzero setting lets StartThreadIfNeeded start the
  // thread.
  period_ = model_.settings.PeriodicScan;
  return o;
}

void CSpywareScanner::ApplyOptions(const PageOptions& o) {
  // Turning the periodic box on stores kPeriodMinutes (10) as the period; turning it off stores 0.
  SpywarePageValues values{o.saveLog ? 1 : 0, o.periodic ? kPeriodMinutes : 0, o.trap ? 1 : 0};
  model_.SetSpywareOptions(nullptr, &values);
  period_ = values.PeriodicScan;
  // A zero period only wakes the thread, which reads period_ through its callback; a nonzero one
  // starts the thread if it is not running.
  if (values.PeriodicScan == 0)
    thread_.Wake();
  else
    StartThreadIfNeeded();
}

bool CSpywareScanner::CheckActive() {
  if (model_.IsActive()) return true;
  Prompt prompt;
  prompt.id = "137";
  prompt.text = FormatResString(137, {GetBrand().GetProductName()});
  prompt.caption = GetBrand().GetProductName();
  prompt.style = kMbOk | kMbIconWarning;
  CurrentPromptService().Ask(prompt);
  return false;
}

void CSpywareScanner::StartThreadIfNeeded() {
  // Needs both a nonzero period and no running thread, so repeated calls never start a second
  // thread.
  if (period_.load() != 0 && !thread_.IsRunning()) thread_.Start(options_.commandLine);
}

// Callers hold lock_; the database's return value tells whether the scan ran with full rights.
CSpywareScanner::ScanResult CSpywareScanner::ScanLocked(bool saveLog) {
  ScanResult r;
  r.fullRights = database_.Scan(r.spyware, r.other, r.counts, saveLog);
  return r;
}

void CSpywareScanner::ScanAndShow(bool interactive, bool spywareMode, bool saveLog) {
  // The mutex is recursive because ShowResult takes it again on this thread.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  ScanResult result = ScanLocked(saveLog);
  ShowResult(result, interactive, spywareMode);
}

void CSpywareScanner::ShowResult(const ScanResult& result, bool interactive, bool spywareMode) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // A periodic (non-interactive) result without spyware shows nothing.
  if (!interactive && result.spyware.Empty()) return;
  // In spyware mode, an interactive scan that found nothing shows only the counts report.
  if (interactive && spywareMode && result.spyware.Empty()) {
    dialogs_.ShowReport(ScanReportPresenter(result.counts));
    return;
  }
  CScanEntryList shown;
  // Entries whose name contains kRemovedPrefix are left out, so places the remover already renamed
  // are not offered again.
  for (const auto& e : spywareMode ? result.spyware : result.other)
    if (e.name.find(CSpywareRemover::kRemovedPrefix) == std::string::npos) shown.Add(e);
  // The fifth argument is false for a scan result and true in ShowUndoList.
  ScanRemovePresenter presenter(*remover_, std::move(shown), spywareMode, result.fullRights, false,
                                options_.browserRunning);
  dialogs_.RunRemoveDialog(presenter);
}

void CSpywareScanner::PeriodicScan() {
  ScanResult result;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // The lock covers only the scan; ShowResult takes it again on the user-interface thread.
    result = ScanLocked(false);
  }
  if (result.spyware.Empty()) return;
  // The dialog belongs to the user-interface thread.
  QMetaObject::invokeMethod(
      gui_.get(), [this, result] { ShowResult(result, false, true); }, Qt::QueuedConnection);
}

void CSpywareScanner::ShowUndoList(bool spywareMode) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  CScanEntryList list;
  remover_->ReadRemovedList(spywareMode, list);
  // An empty removed-entries list shows no dialog.
  if (list.Empty()) return;
  ScanRemovePresenter presenter(*remover_, std::move(list), spywareMode, true, true, options_.browserRunning);
  dialogs_.RunRemoveDialog(presenter);
}

void CSpywareScanner::ClearHistory(bool spywareMode) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  remover_->Purge(spywareMode);
}

bool CSpywareScanner::HasRemovedList(bool spywareMode) { return remover_->HasRemovedList(spywareMode); }

std::vector<KillListRow> CSpywareScanner::KillListRows() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Reloads the database if its file is newer before the kill list is read from it.
  database_.LoadIfNewer();
  return ReadKillList(database_);
}

void CSpywareScanner::OnSessionEnding() { DeleteKillList(); }

}  // namespace kv
