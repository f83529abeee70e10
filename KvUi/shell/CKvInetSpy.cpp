/*
 * Runs the user interface's timed jobs on one thread. Start loads the profile, builds the job
 * list, watches the network and the store, and arms the first tick. ScheduleTick works out how
 * many ticks can pass before any listed job may be due and sets a one-shot timer for that tick;
 * OnTimer runs the due jobs and schedules again. Workers and windows report through PostCommand,
 * which queues OnCommand onto context_'s thread, and each command ends by rescheduling. list_,
 * last_tick_ms_, armed_ticks_ and each job's count are the shared tick state, and only Start makes
 * them valid.
 */
#include "KvUi/shell/CKvInetSpy.h"

#include <sys/stat.h>

#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>

#include "KvUi/shell/CPopupWnd.h"
#include "KvUi/shell/CUpgradeDlg.h"
#include "KvUi/shell/CWebDialog.h"
#include "KvUi/shell/DownloadWorkers.h"
#include "KvUi/shell/DownloadedUpdate.h"
#include "KvUi/shell/PromptService.h"
#include "KvUi/shell/ProxyControl.h"
#include "common/Brand.h"
#include "common/CUiRegistry.h"
#include "common/NetlinkWatch.h"
#include "common/PControlStore.h"
#include "common/RegistryTime64.h"
#include "common/StoreWatch.h"
#include "kvrclnt/include/kvrclnt.h"
#include "platform/Clock.h"
#include "platform/NamedMutex.h"
#include "platform/Paths.h"
#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"

namespace kv {

CKvInetSpy::CKvInetSpy(Ports ports, TimerService& timers)
    : ports_(std::move(ports)), timers_(timers), context_(std::make_unique<QObject>()) {
  // The registered message number that PostToHelper sends its codes with.
  ui_message_ = MessageChannel::RegisterMessage(GetBrand().GetUiMessageName());
  // Each job keeps a reference to this object, so the jobs exist before Start and live as long as
  // it does.
  refresh_ = std::make_unique<CRefreshJob>(*this);
  upgrade_ = std::make_unique<CUpgradeJob>(*this);
  interaction_ = std::make_unique<CInteractionJob>(*this);
  pcontrol_ = std::make_unique<CPControlJob>(*this);
}

CKvInetSpy::~CKvInetSpy() { Stop(); }

std::string CKvInetSpy::KeyPath() { return std::string("SOFTWARE\\") + GetBrand().GetProductId(); }

int64_t CKvInetSpy::Now() { return CalendarNowMs() / 1000; }

bool CKvInetSpy::IsConnected() const {
  int kind = 0;
  // Connected only when the check succeeds and also reports a nonzero kind of connection.
  return CheckNetworkConnection(&kind) && kind != 0;
}

std::optional<int64_t> CKvInetSpy::ProfileStamp() {
  struct stat st;
  // Whole seconds of the file's modification time; any stat failure, such as a missing file, gives
  // nothing.
  if (::stat((DataFolder() / CInteractionProfile::kFileName).c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

std::string CKvInetSpy::FillAddress(const std::string& url, const std::string& user_address) {
  const bool https = url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
  const std::string with = https ? user_address : "removed";
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 1 < url.size() && url[i + 1] == 's') {
      out += with;
      ++i;
    } else {
      out += url[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Start and end.

void CKvInetSpy::Start() {
  // A second Start does nothing until Stop has run.
  if (started_) return;
  started_ = true;
  if (ports_.upgrading_instance) {
    // The mutex is created without ownership. If creation fails, upgrade_mutex_ stays null and
    // BuildJobs treats the upgrade offer as allowed.
    if (auto m = NamedMutex::Create(kUpgradeMutexName, false, ObjectAccess::kEveryone))
      upgrade_mutex_ = std::make_unique<NamedMutex>(std::move(*m));
  }
  // When the profile fails to load, the interaction flags and the refresh period keep their
  // current values.
  const bool loaded = profile_.LoadFromFile();
  if (loaded) {
    ReadInteractionFlags();
    SetRefreshPeriod(true);
  }
  BuildJobs();
  WatchNetworkAndStore();
  // Starting the tick clock at now means the first ScheduleTick finds no ticks that have passed.
  last_tick_ms_ = CurrentClock().MonotonicMs();
  ScheduleTick();
}

void CKvInetSpy::WatchNetworkAndStore() {
  // What the jobs' rules read besides the time: the network's state, and the store that
  // holds the parental-control settings and the installation's state.
  network_ = std::make_unique<NetlinkWatch>();
  if (network_->ok()) {
    network_notifier_ = std::make_unique<QSocketNotifier>(network_->fd(), QSocketNotifier::Read);
    // The connection uses context_ as its context, so the handler goes away together with
    // context_.
    QObject::connect(network_notifier_.get(), &QSocketNotifier::activated, context_.get(), [this] {
      if (network_->Changed()) ScheduleTick();
    });
  }
  store_ = std::make_unique<StoreWatch>(RegistryKey::StoreFiles(RegistryHive::LocalMachine));
  if (store_->ok()) {
    store_notifier_ = std::make_unique<QSocketNotifier>(store_->fd(), QSocketNotifier::Read);
    QObject::connect(store_notifier_.get(), &QSocketNotifier::activated, context_.get(), [this] {
      // A store change is passed to the parental-control job before the rescheduling, so the
      // schedule sees the job's new state.
      if (!store_->Changed()) return;
      pcontrol_->StoreChanged();
      ScheduleTick();
    });
  }
}

bool CKvInetSpy::watches_store() const { return store_ && store_->ok(); }

void CKvInetSpy::BuildJobs() {
  list_.clear();
  bool offers = true;
  if (upgrade_mutex_) {
    // A 10 ms try to own the mutex. Signaled or abandoned means this process now owns it. Any
    // other result means someone else holds it, so the mutex is dropped and the upgrade job is not
    // listed.
    const auto r = upgrade_mutex_->Wait(std::chrono::milliseconds(10));
    offers = r == ObjectWaitResult::kSignaled || r == ObjectWaitResult::kAbandoned;
    if (!offers) upgrade_mutex_.reset();
  }
  if (offers) list_.push_back(upgrade_.get());
  list_.push_back(interaction_.get());
  list_.push_back(pcontrol_.get());
  // A missing or unreadable "URemain" gives a reminder of 0.
  upgrade_->reminder = ReadTime("URemain").value_or(0);
}

void CKvInetSpy::Stop() {
  if (!started_) return;
  started_ = false;
  // The timer is stopped first so that no tick runs while the rest is torn down.
  timers_.Stop(kTimerId);
  // The notifiers go before the watchers whose descriptors they watch.
  network_notifier_.reset();
  store_notifier_.reset();
  network_.reset();
  store_.reset();
  CloseInteractionWindows();
  upgrade_dlg_.reset();
  // Both workers are asked to stop before either one is waited for, so they wind down together.
  // Each wait is still bounded by kWorkerWait.
  if (refresh_worker_) refresh_worker_->RequestStop();
  if (download_worker_) download_worker_->RequestStop();
  StopRefreshWorker();
  StopDownloadWorker();
  if (upgrade_mutex_) {
    (void)upgrade_mutex_->Release();
    upgrade_mutex_.reset();
  }
  profile_.Clear();
  // With the list empty, a later Start builds the jobs again.
  list_.clear();
}

// Goes the same way as a successful worker refresh. OnRefreshFinished leaves a refresh worker that
// is still running alone.
void CKvInetSpy::OnProfileReloaded() { PostCommand(kRefreshFinished, kDownloadOk); }

// ---------------------------------------------------------------------------------
// Commands and the timer.

void CKvInetSpy::PostCommand(int command, int64_t lparam) {
  QMetaObject::invokeMethod(
      context_.get(), [this, command, lparam] { OnCommand(command, lparam); }, Qt::QueuedConnection);
}

void CKvInetSpy::OnTimer() {
  last_tick_ms_ = CurrentClock().MonotonicMs();
  armed_ticks_ = 0;
  // A job may take itself off the list while it runs.
  const std::vector<CSpyJob*> jobs = list_;
  for (CSpyJob* job : jobs)
    if (job->IsDue()) job->Run();
  ScheduleTick();
}

void CKvInetSpy::SkipTicks(int64_t ticks) {
  if (ticks <= 0) return;
  // A job's count only moves while it is not running; at a try in between it was reset.
  for (CSpyJob* job : list_) {
    // Advances the job's count by the skipped ticks, wrapping at its period. For example, count 3,
    // period 12 and 20 ticks give 23 % 12 = 11.
    if (!job->running) job->count = static_cast<int>((job->count + ticks) % job->period_ticks());
  }
}

void CKvInetSpy::ScheduleTick() {
  if (!started_) return;
  const uint64_t now_ms = CurrentClock().MonotonicMs();
  // The ticks that passed since the last one, short of the one the timer stands for.
  int64_t passed = static_cast<int64_t>((now_ms - last_tick_ms_) / kTickMs);
  // The ticks before the armed one are known to have had no due job. For example, with 5 armed and
  // 7 ticks' worth of time gone, only 4 are skipped, so the armed tick itself still runs through
  // OnTimer.
  if (armed_ticks_ > 0) passed = std::min(passed, armed_ticks_ - 1);
  SkipTicks(passed);
  last_tick_ms_ += static_cast<uint64_t>(passed) * kTickMs;
  const bool watching = network_ && network_->ok() && store_ && store_->ok();
  const int64_t now = Now();
  const int64_t since_tick_ms = static_cast<int64_t>(now_ms - last_tick_ms_);
  std::optional<int64_t> ticks;  // after the last tick
  for (const CSpyJob* job : list_) {
    if (job->running) continue;  // its worker's report comes as a command
    const int64_t every = job->period_ticks();
    int64_t next = every - job->count;  // its next try
    // DueFrom is used only while both watchers work. A job with no time is left out entirely, and
    // that depends on a network or store change calling ScheduleTick again.
    if (watching) {
      const auto from = job->DueFrom();
      if (!from) continue;  // not before the network, the store or the profile changes
      if (*from > now) {
        // The first try at or after that time.
        const int64_t wait = ((*from - now) * 1000 + since_tick_ms + kTickMs - 1) / kTickMs;
        // Moves next forward by whole periods to the first of the job's own tries at or after
        // wait. For example, every 4 with next 3 and wait 10 gives 3 + 2 × 4 = 11.
        if (next < wait) next += (wait - next + every - 1) / every * every;
      }
    }
    ticks = ticks ? std::min(*ticks, next) : next;
  }
  // No job can become due by ticking alone, whether because the list is empty, every job is
  // running, or every job waits for a change. So no timer is set.
  if (!ticks) {
    timers_.Stop(kTimerId);
    armed_ticks_ = 0;
    return;
  }
  // The cap makes the timer fire at least once per kLongestSleep. If no job is due at that tick,
  // OnTimer runs nothing and schedules again.
  armed_ticks_ = std::min<int64_t>(*ticks, kLongestSleep.count() / kTickMs);
  // Counted from the last tick, which lies since_tick_ms in the past. A late call gives a negative
  // value, which is clamped to fire at once.
  const int64_t due_ms = armed_ticks_ * kTickMs - since_tick_ms;
  timers_.StartOnce(kTimerId, std::chrono::milliseconds(std::max<int64_t>(due_ms, 0)), [this] {
    // The timer stood for armed_ticks_ ticks: at the ones before this no job was due.
    SkipTicks(armed_ticks_ - 1);
    OnTimer();
  });
}

void CKvInetSpy::OnCommand(int command, int64_t lparam) {
  // Commands still queued when Stop ran are dropped here.
  if (!started_) return;
  switch (command) {
    case kRefreshFinished:
      OnRefreshFinished(lparam);
      break;
    case kDownloadFinished:
      OnDownloadFinished(lparam);
      break;
    case kShowUpgrade:
      ShowUpgradeDialog();
      break;
    case kRemind:
      OnRemind(lparam);
      break;
    case kProgress:
      if (upgrade_dlg_) upgrade_dlg_->SetProgress(static_cast<int>(lparam));
      break;
    case kStartDownload:
      StartDownload();
      break;
    case kRunUpdate:
      PostToHelper(kRunUpdateCode);
      break;
    case kRefreshNow:
      // Any refresh already running is stopped and a fresh one is started.
      StopRefreshWorker();
      refresh_->running = true;
      StartRefresh();
      break;
    case kWindowClosed:
      OnWindowClosed(lparam);
      break;
    default:
      break;
  }
  // A worker's report or a choice of the user changes what the jobs wait for.
  ScheduleTick();
}

void CKvInetSpy::PostToHelper(int64_t code) {
  WindowId helper = ports_.helper;
  // An empty port means the helper is looked up by its window name and class. If it is still not
  // found, nothing is posted.
  if (helper.empty()) {
    const char* name = GetBrand().GetHelperWindowName();
    if (auto found = MessageChannel::FindWindow(name, name)) helper = *found;
  }
  if (!helper.empty()) (void)MessageChannel::Post(helper, ui_message_, code, 0);
}

// ---------------------------------------------------------------------------------
// Configuration refresh.

void CKvInetSpy::SetRefreshPeriod(bool loaded) {
  if (!loaded) {
    // Without a profile the refresh period is 1 hour. A timeout of zero or less gives 36.
    refresh_->refresh_period_hours = 1;
    return;
  }
  const int t = profile_.GetRefreshTimeout();
  refresh_->refresh_period_hours = t > 0 ? t : 36;
}

bool CKvInetSpy::refresh_running() const { return refresh_worker_ && refresh_worker_->IsRunning(); }
bool CKvInetSpy::download_running() const { return download_worker_ && download_worker_->IsRunning(); }

void CKvInetSpy::StartRefresh() {
  StopRefreshWorker();
  refresh_worker_ = std::make_unique<ConfigRefreshWorker>(
      ProductSettings::Load().configUrl, DataFolder(), [this](int c, int64_t l) { PostCommand(c, l); });
  refresh_worker_->Start();
}

void CKvInetSpy::StopRefreshWorker() {
  if (!refresh_worker_) return;
  refresh_worker_->RequestStop();
  (void)refresh_worker_->Wait(kWorkerWait);
  refresh_worker_.reset();
}

void CKvInetSpy::OnRefreshFinished(int64_t result) {
  // The worker that reported has ended (the application's own notice leaves one alone).
  if (refresh_worker_ && !refresh_worker_->IsRunning()) {
    (void)refresh_worker_->Wait(kWorkerWait);
    refresh_worker_.reset();
  }
  refresh_->running = false;
  const int64_t now = Now();
  const bool loaded = profile_.LoadFromFile();
  if (result != kDownloadOk) {
    const auto stamp = ProfileStamp();
    if (loaded && stamp) {
      const int t = profile_.GetRefreshTimeout();
      // After a failed download the next try follows the profile's stamp. For example, stamp S
      // with timeout 24 gives S + 86400, and a timeout of 0 gives now + 18000.
      refresh_->next_time = t != 0 ? *stamp + static_cast<int64_t>(t) * 3600 : now + 300 * 60;
    } else {
      refresh_->next_time = now + 3600;
    }
  } else if (loaded) {
    PostToHelper(kProfileChangedCode);
    // After a successful refresh that loaded, the next one comes in 12 hours.
    refresh_->next_time = now + 43200;
    ReadInteractionFlags();
  } else {
    refresh_->next_time = now + 60 * 60;
  }
  refresh_->scheduled = true;
}

// ---------------------------------------------------------------------------------
// Upgrade.

void CKvInetSpy::ShowUpgradeDialog() {
  if (!upgrade_dlg_) {
    CUpgradeDlg::Callbacks cb;
    // The dialog's buttons only queue commands, so the work runs after the dialog's handler has
    // returned.
    cb.start_download = [this] { PostCommand(kStartDownload, 0); };
    cb.remind = [this](int choice) { PostCommand(kRemind, choice); };
    cb.run_update = [this] { PostCommand(kRunUpdate, 0); };
    upgrade_dlg_ = std::make_unique<CUpgradeDlg>(std::move(cb));
    // Recorded only when the dialog is first made. OnRemind counts the reminder from this time.
    upgrade_opened_ = Now();
    upgrade_dlg_->Open();
  } else {
    upgrade_dlg_->show();
    upgrade_dlg_->raise();
  }
  download_finished_ = false;
  upgrade_dlg_->SetDownloadFinished(false);
}

void CKvInetSpy::OnRemind(int64_t choice) {
  if (download_worker_) download_worker_->RequestStop();
  StopDownloadWorker();
  // For example, with the dialog opened at T and a choice worth 3 days, the reminder is T +
  // 259200. It is stored so that BuildJobs reads it on the next Start.
  const int64_t when = upgrade_opened_ + static_cast<int64_t>(CUpgradeDlg::ReminderDays(static_cast<int>(choice))) * 86400;
  WriteTime("URemain", when);
  upgrade_->reminder = when;
  upgrade_->running = false;
  // The dialog closed itself; it goes once its own handler has returned.
  QMetaObject::invokeMethod(context_.get(), [this] { upgrade_dlg_.reset(); }, Qt::QueuedConnection);
}

void CKvInetSpy::StartDownload() {
  if (download_running()) return;
  // Destroys a worker that has already ended before a new one is made.
  StopDownloadWorker();
  const std::string url = profile_.GetVersionUpgradeUrl();
  if (url.empty()) {
    // Nothing to fetch: the offer ends as a failed download.
    PostCommand(kDownloadFinished, kDownloadStopped);
    return;
  }
  download_worker_ = std::make_unique<UpdateDownloadWorker>(url, DownloadedUpdate::DefaultPath(),
                                                            [this](int c, int64_t l) { PostCommand(c, l); });
  download_worker_->Start();
}

void CKvInetSpy::StopDownloadWorker() {
  if (!download_worker_) return;
  (void)download_worker_->Wait(kWorkerWait);
  download_worker_.reset();
}

void CKvInetSpy::OnDownloadFinished(int64_t result) {
  StopDownloadWorker();
  if (result == kDownloadUnsigned || result == kDownloadNotNewer) {
    const Brand& b = GetBrand();
    Prompt p;
    p.id = result == kDownloadUnsigned ? kUnsignedUpdatePrompt : kOldUpdatePrompt;
    p.text = result == kDownloadUnsigned
                 ? std::string("The downloaded update is not signed by ") + b.GetProductName() +
                       ". It was deleted and will not be run."
                 : std::string("The downloaded update is not newer than this version (") + b.GetVersionText() +
                       ") of " + b.GetProductName() + ". It was deleted and will not be run.";
    p.caption = b.GetProductName();
    p.style = kMbOk | kMbIconError;
    (void)CurrentPromptService().Ask(p);
  }
  // Any result other than success ends this offer, but the upgrade job stays listed.
  if (result != kDownloadOk) {
    upgrade_->running = false;
    download_finished_ = false;
    upgrade_dlg_.reset();
    return;
  }
  // After a successful download the job leaves the list, so no further offer is made while this
  // Start lasts, and the stored reminder is cleared.
  std::erase(list_, upgrade_.get());
  DeleteValue("URemain");
  upgrade_->reminder = 0;
  download_finished_ = true;
  if (upgrade_dlg_) {
    upgrade_dlg_->SetDownloadFinished(true);
    // Pressing "Yes" now closes the dialog and starts the update.
    QMetaObject::invokeMethod(context_.get(), [this] {
      if (upgrade_dlg_) upgrade_dlg_->OnYes();
      upgrade_dlg_.reset();
    }, Qt::QueuedConnection);
  }
}

// ---------------------------------------------------------------------------------
// Parental control.

bool CKvInetSpy::CheckPControl() {
  const std::string product = GetBrand().GetProductId();
  PControlStore store(product, PControlStore::DetectScheme(product));
  // Nothing is done while the settings are intact, when no model is given, or when the product is
  // not installed.
  if (store.IsIntact() || !ports_.model || !ports_.model->IsInstalled()) return false;
  if (ports_.proxy) (void)ports_.proxy->NotifyParametersChanged();
  Prompt p;
  p.id = "pcontrol-corrupted";
  p.text = std::string("Warning! Parental Control settings corrupted. Please re-install ") + GetBrand().GetProductName();
  p.caption = "accelerator";
  p.style = kMbOk | kMbIconError | kMbSystemModal;
  (void)CurrentPromptService().Ask(p);
  return true;
}

// ---------------------------------------------------------------------------------
// Registry values.

std::optional<int64_t> CKvInetSpy::ReadTime(const char* name) const {
  CUiRegistry key(0);
  // Gives nothing when the key cannot be opened or the value cannot be read.
  if (!key.Open(KeyPath(), false)) return std::nullopt;
  try {
    return GetTime64(key, name);
  } catch (const CUiRegException&) {
    return std::nullopt;
  }
}

void CKvInetSpy::WriteTime(const char* name, int64_t seconds) const {
  CUiRegistry key(0);
  // Write failures, whether opening or setting, are silently ignored.
  if (!key.Open(KeyPath(), true)) return;
  try {
    SetTime64(key, name, seconds);
  } catch (const CUiRegException&) {
  }
}

void CKvInetSpy::DeleteValue(const char* name) const {
  CUiRegistry key(0);
  if (key.Open(KeyPath(), false)) (void)key.DeleteValue(name);
}

}  // namespace kv
