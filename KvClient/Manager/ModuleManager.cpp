/*
 * Drives the configuration and control side of the proxy. The constructor creates the named
 * events. Init loads the stored configuration. Configure and Poll start a web fetch on a worker
 * thread through StartFetch, and a later pass takes its result through CollectFetch. A good
 * configuration queues the spyware database and the menu icon downloads, which run one at a time
 * because job_ holds at most one fetch. Poll also runs the parental, dial-up and icon checks,
 * follows the network and the named events, and drives the antivirus downloader, while IdleWaitMs
 * tells the engine how long it may sleep until the next due item.
 */
#include "Manager/ModuleManager.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "Engine/StartChecks.h"
#include "Engine/StartFailure.h"
#include "Manager/ConfigParser.h"
#include "transaction/SliceZero.h"
#include "transaction/Transaction.h"
#include "common/Brand.h"
#include "common/DownloadedFiles.h"
#include "platform/Clock.h"
#include "platform/MessageChannel.h"
#include "platform/Paths.h"
#include "platform/PercentEncode.h"
#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"
#include "system/Log.h"

namespace {

constexpr const char* kSource = "Manager\\ModuleManager";

// Creates a manual-reset named event. On failure it logs, raises an issue and throws StartFailure
// with the most specific reason it finds: first a runtime folder problem, then a full device, then
// the plain error text.
std::optional<kv::NamedEvent> CreateEvent(const char* name, bool initially_set) {
  auto e = kv::NamedEvent::Create(name, kv::NamedEvent::ResetMode::kManual, initially_set);
  if (!e) {
    Log::Get().Print(Log::kAlways, "is$ue: can not create event %s: %s\n", name, e.error().message().c_str());
    (void)ThrowIssue(0, kSource, 60);
    const std::string problem = kv::RuntimeFolderProblem(false);
    if (!problem.empty()) throw StartFailure("cannot create the event " + std::string(name) + ": " + problem);
    const std::string folder = kv::RuntimeFolderPlace(false).string();
    if (e.error() == std::errc::no_space_on_device) {
      throw StartFailure("no space in " + folder + " (creating the event " + std::string(name) + ")");
    }
    throw StartFailure("cannot create the event " + std::string(name) + " in " + folder + ": " + e.error().message());
  }
  return std::move(*e);
}

// Written by the signal handler and read by ShouldExit; sig_atomic_t keeps that store valid from
// inside a handler.
volatile std::sig_atomic_t g_stop_signal = 0;
// Readable once a stop signal came, so that the engine's sleep ends with it.
int g_stop_fd = -1;

// Does only handler-safe work: it sets the flag and adds 1 to the eventfd counter, which makes the
// fd readable. errno is saved and restored because write may change it under the interrupted code.
void OnStopSignal(int) {
  g_stop_signal = 1;
  const int saved = errno;
  const uint64_t one = 1;
  if (g_stop_fd >= 0) (void)!::write(g_stop_fd, &one, sizeof one);
  errno = saved;
}

// A zero-timeout wait tests the event's state without blocking. An event that was never created
// counts as not set.
bool IsSet(std::optional<kv::NamedEvent>& e) {
  return e && e->Wait(std::chrono::milliseconds(0)) == kv::ObjectWaitResult::kSignaled;
}

// True when the text is a dotted IPv4 address other than 0.0.0.0.
bool IsServerAddress(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1 && a.s_addr != 0;
}

}  // namespace

// One fetch on its worker thread; the worker owns a reference, so a manager that goes
// away first leaves nothing behind that the worker writes.
struct ModuleManager::FetchJob {
  FetchKind kind;
  std::string file;
  int32_t version = -1;
  std::mutex mu;
  // The worker writes done and page under mu and CollectFetch reads them under mu. done is also
  // set when no worker started, so a job never stays pending forever.
  bool done = false;
  std::optional<std::string> page;
};

ModuleManager::ModuleManager(ClientLibrary& library, ConfigRecord& config) : library_(library), config_(config) {
  statistics_ = Statistics(static_cast<uint64_t>(NowMs()));
  exit_ = CreateEvent(kExitEvent, false);
  parameters_changed_ = CreateEvent(kParametersChangedEvent, false);
  hands_off_ = CreateEvent(kHandsOffEvent, false);
  // Both port events start set and the three control events start clear. A failure to create any
  // event throws StartFailure out of the constructor.
  kv6199_ = CreateEvent(kPassThroughEvent, true);
  kv6198_ = CreateEvent(kProxyEvent, true);
  av_downloader_ = std::make_unique<AvDownloader>(config_.settings, std::string("SOFTWARE\\") + kv::ProductId());
}

ModuleManager::~ModuleManager() = default;

int64_t ModuleManager::NowMs() { return static_cast<int64_t>(kv::MonotonicMs()); }

void ModuleManager::Init() {
  if (config_.mode == ConfigRecord::kModeNone) return;
  Log::Get().Print(62, "CheckChangedParameters I\n");
  library_.CheckChangedParameters(config_.settings, kv::ProductId());
  av_downloader_->SetSchedule(config_.settings.AvDownloadInterval, config_.settings.AvLastDownload);
  config_.local_spdb_version = ReadLocalSpDbVersion();
  // The fetched mode reads the scrambled config_file. The stored-only mode reads the plain
  // "cfg.html".
  bool scrambled = config_.mode != ConfigRecord::kModeStoredOnly;
  uint64_t file_time = ConfigureFromSaved(scrambled);
  if (file_time != 0) {
    Log::Get().Print(62, "ModuleManager::Init() : ConfigureFromSaved(%s) OK\n", scrambled ? "true" : "false");
    // Carries the stored file's age over to the monotonic clock. For a file saved 10 hours ago,
    // IsConfigStale sees a configuration 10 hours old. A file time in the future counts as age 0.
    int64_t age = kv::CalendarNowMs() - kv::CalendarMsFromFileTime(file_time);
    last_config_ms_ = NowMs() - std::max<int64_t>(age, 0);
  } else {
    Log::Get().Print(62, "ModuleManager::Init() : ConfigureFromSaved(%s) failed\n", scrambled ? "true" : "false");
    // kFarPast makes the configuration stale at once, so the first Configure fetches.
    last_config_ms_ = kFarPast;
  }
  retry_start_ms_.reset();
  retry_delay_ms_ = config_.first_retry_delay_ms;
}

int ModuleManager::ParseConfig(std::string_view text) {
  int failures = ConfigParser::ParseConfig(text, config_);
  // Every parse, good or bad, sets the port events again from the values now in the record.
  SignalEvents();
  return failures;
}

uint64_t ModuleManager::ConfigureFromSaved(bool use_scrambled_file) {
  auto file = library_.ReadLocal(use_scrambled_file ? config_.config_file.c_str() : "cfg.html", use_scrambled_file);
  if (!file) {
    if (config_.plus != 0) library_.SetPlus(config_.plus);
    // A file time of 0 is the failure result for Init. With nothing stored, the built-in plus
    // value goes to SetPlus.
    return 0;
  }
  ParseConfig(file->bytes);
  return file->file_time;
}

std::string ModuleManager::EncodeQueryValue(std::string_view text) { return kv::PercentEncode(text); }

bool ModuleManager::ConfigureFromWeb() {
  if (config_.config_url.empty()) return false;
  // The service's address normally carries a query of its own; without one the token
  // starts it.
  const char* separator = config_.config_url.find('?') == std::string::npos ? "?" : "&";
  // Mu is percent-encoded, and an empty Mu is sent as "error". With the default Mu, an address
  // ending in "/cfg" becomes "/cfg?mu=init".
  std::string url =
      config_.config_url + separator + "mu=" + (config_.Mu.empty() ? "error" : EncodeQueryValue(config_.Mu));
  // This only starts the fetch: true means a fetch began. A later CollectFetch applies the result.
  StartFetch(FetchKind::kConfig, url, 0, "");
  return true;
}

bool ModuleManager::SaveWebConfig() {
  return library_.WriteLocal(config_.config_file.c_str(), web_text_, true);
}

void ModuleManager::StartFetch(FetchKind kind, const std::string& url, uint64_t since_filetime, std::string file) {
  auto job = std::make_shared<FetchJob>();
  job->kind = kind;
  job->file = std::move(file);
  // The version is taken when the fetch starts, so ApplySpywareDb records the SpDbVersion that the
  // download belongs to.
  job->version = config_.SpDbVersion;
  job_ = job;
  ClientLibrary::PageFetch fetch = library_.Fetcher();
  // The lambda holds its own shared_ptr to the job, so the job outlives a manager that is
  // destroyed mid-fetch. A fetch that throws leaves an empty page, which counts as a failed fetch.
  bool started = LibraryFetchWorkers().Spawn([job, fetch, url, since_filetime] {
    std::optional<std::string> page;
    try {
      page = fetch(url, since_filetime);
    } catch (...) {
      page.reset();
    }
    std::lock_guard<std::mutex> lock(job->mu);
    job->page = std::move(page);
    job->done = true;
  });
  // When no worker could be spawned, the job is marked done with no page, so the next CollectFetch
  // applies it as a failure.
  if (!started) {
    std::lock_guard<std::mutex> lock(job->mu);
    job->done = true;
  }
}

void ModuleManager::CollectFetch() {
  if (!job_) return;
  std::optional<std::string> page;
  {
    std::lock_guard<std::mutex> lock(job_->mu);
    // Returns while the worker is still running. Otherwise job_ is cleared before the apply step,
    // so the apply step and the follow-on downloads can start a new job.
    if (!job_->done) return;
    page = std::move(job_->page);
  }
  std::shared_ptr<FetchJob> job = std::move(job_);
  switch (job->kind) {
    case FetchKind::kConfig: ApplyConfig(std::move(page)); break;
    case FetchKind::kSpywareDb: ApplySpywareDb(std::move(page), job->version); break;
    case FetchKind::kIcon: ApplyIcon(std::move(page), job->file); break;
  }
  // The downloads that follow a new configuration, one at a time.
  if (!job_ && spyware_db_pending_) {
    spyware_db_pending_ = false;
    DownloadSpywareDb();
  }
  if (!job_ && icon_refresh_pending_) {
    icon_refresh_pending_ = false;
    RefreshMenuIcon();
  }
}

void ModuleManager::ApplyConfig(std::optional<std::string> page) {
  bool ok = false;
  // A failed fetch still sets the port events again from the current record.
  if (!page) {
    SignalEvents();
  } else {
    web_text_ = std::move(*page);
    // Any failure count above zero rejects the text: it is not saved and the backoff grows. The
    // keys that did parse stay in the record.
    ok = ParseConfig(web_text_) == 0;
  }
  if (!ok) {
    web_text_.clear();
    ConfigureFailed();
    return;
  }
  last_config_ms_ = NowMs();
  retry_start_ms_.reset();
  retry_delay_ms_ = config_.first_retry_delay_ms;
  Log::Get().Print(63, "ModuleManager::Configure() : ConfigureFromWeb() OK\n");
  if (!SaveWebConfig()) Log::Get().Print(62, "ModuleManager::Configure() : SaveWebConfig() failed\n");
  web_text_.clear();
  // The database is fetched only when the configured version is newer than the local one. A local
  // -1 (no database) makes any version of 0 or above count as newer.
  spyware_db_pending_ = config_.local_spdb_version < config_.SpDbVersion;
  icon_refresh_pending_ = true;
}

void ModuleManager::ConfigureFailed() {
  // kFarFuture keeps IsConfigStale false, so only IsRetryDue can start the next attempt.
  last_config_ms_ = kFarFuture;
  retry_start_ms_ = NowMs();
  // The delay doubles and is kept between kMinRetryDelayMs and kMaxRetryDelayMs. From the built-in
  // 60000, the first failure waits 120000 ms unless the bounds cut it.
  retry_delay_ms_ = std::clamp(retry_delay_ms_ * 2, kMinRetryDelayMs, kMaxRetryDelayMs);
  Log::Get().Print(62, "ModuleManager::Configure() : ConfigureFromWeb() failed\n");
}

void ModuleManager::DownloadSpywareDb() {
  if (config_.SpDbUrl.empty()) return;
  StartFetch(FetchKind::kSpywareDb, config_.SpDbUrl, 0, kSpywareDbFile);
}

void ModuleManager::ApplySpywareDb(std::optional<std::string> page, int32_t version) {
  if (!page || !library_.WriteLocal(kSpywareDbFile, *page, true)) {
    Log::Get().Print(62, "ModuleManager::DownloadSpywareDb() failed\n");
    return;
  }
  // The version is recorded only after the database file is written, so a failed write keeps the
  // old version and a later configuration tries again.
  config_.local_spdb_version = version;
  WriteLocalSpDbVersion(version);
}

std::optional<std::string> ModuleManager::MenuIconFile() const {
  // Only a MenuIcon that contains '/' is taken as an address to download. The local file name is
  // fixed and not taken from the URL.
  if (config_.MenuIcon.find('/') == std::string::npos) return std::nullopt;
  return std::string(kv::kMenuIconFile);
}

void ModuleManager::RefreshMenuIcon() {
  if (job_) {
    // While a fetch runs, the refresh is left for CollectFetch to start.
    icon_refresh_pending_ = true;
    return;
  }
  auto file = MenuIconFile();
  if (!file) return;
  auto time = library_.LocalExists(file->c_str());
  // A missing file is fetched unconditionally. An existing file passes its file time as
  // since_filetime.
  DownloadMenuIcon(!time, time.value_or(0));
}

void ModuleManager::CheckMenuIcon() {
  int64_t now = NowMs();
  // Runs at most once per kIconCheckMs. It only restores a missing icon file and never refreshes
  // one that exists.
  if (last_icon_check_ && now - *last_icon_check_ < static_cast<int64_t>(kIconCheckMs)) return;
  last_icon_check_ = now;
  if (job_ || config_.MenuIcon.find('/') == std::string::npos) return;
  auto file = MenuIconFile();
  if (!file) return;
  if (!library_.LocalExists(file->c_str())) DownloadMenuIcon(true, 0);
}

void ModuleManager::DownloadMenuIcon(bool unconditional, uint64_t local_file_time) {
  auto file = MenuIconFile();
  if (!file || job_) return;
  StartFetch(FetchKind::kIcon, config_.MenuIcon, unconditional ? 0 : local_file_time, *file);
}

void ModuleManager::ApplyIcon(std::optional<std::string> page, const std::string& file) {
  if (!page) return;
  const std::filesystem::path folder = kv::DataFolder() / kv::kMenuIconFolder;
  std::error_code ec;
  // The folder is made owner-only only when this call created it; an existing folder keeps its
  // mode.
  if (std::filesystem::create_directory(folder, ec)) ::chmod(folder.c_str(), 0700);
  if (!library_.WriteLocal(file.c_str(), *page, false)) {
    Log::Get().Print(62, "ModuleManager::DownloadMenuIcon() can not write %s\n", file.c_str());
  }
}

void ModuleManager::SignalEvents() {
  (void)kv6198_->Set();
  if (config_.DumbPort != 0 && IsServerAddress(config_.DumbProxy)) {
    (void)kv6199_->Set();
    Log::Get().Print(63, "Kv6199 signal\n");
  } else {
    (void)kv6199_->Reset();
    Log::Get().Print(63, "Kv6199 unsignal\n");
  }
}

// The comparison is strict. With the default 72 hours, a configuration read 73 hours ago is stale.
bool ModuleManager::IsConfigStale(int64_t now) const { return now - last_config_ms_ > config_.CfgFreshMs; }

bool ModuleManager::IsRetryDue(int64_t now) const {
  // Due only while a retry is pending and the current backoff has passed since the failure.
  return retry_start_ms_ && now - *retry_start_ms_ >= retry_delay_ms_;
}

void ModuleManager::Configure() {
  // Only the fetched mode goes to the network. A running fetch blocks a new one. Without a
  // configuration address the failure path runs at once, so the backoff still grows.
  if (config_.mode != ConfigRecord::kModeStoredAndFetched) return;
  CollectFetch();
  if (job_) return;
  int64_t now = NowMs();
  if (!IsConfigStale(now) && !IsRetryDue(now)) return;
  if (!ConfigureFromWeb()) {
    SignalEvents();
    ConfigureFailed();
  }
}

uint64_t ModuleManager::ParentalCheckIntervalMs() const {
  return wake_ && wake_->watches_store() ? kParentalChangeCheckMs : kParentalCheckMs;
}

void ModuleManager::CheckParentalIntegrity() {
  int64_t now = NowMs();
  if (!parental_due_) return;
  if (last_parental_check_ && now - *last_parental_check_ < static_cast<int64_t>(ParentalCheckIntervalMs())) return;
  last_parental_check_ = now;
  // With the store watched, the check runs again only after Poll sees a store change. Unwatched,
  // it stays due and runs on the interval.
  parental_due_ = !wake_ || !wake_->watches_store();
  const bool intact = library_.PControlSettingsOK(true);
  // A store that stops passing while the proxy runs is said once, as at start.
  if (!intact && parental_intact_.value_or(false)) ReportParentalStoreProblem();
  parental_intact_ = intact;
  // The administrator's parental-control settings change the machine's store, not this
  // user's event: the settings, the policy with them, follow the store.
  TakeChangedParameters("CheckChangedParameters III\n");
}

void ModuleManager::TakeChangedParameters(const char* log_line) {
  Log::Get().Print(62, "%s", log_line);
  // The copy lets a check that left the downloader's fields alone skip rescheduling it.
  const SettingsRecord before = config_.settings;
  library_.CheckChangedParameters(config_.settings, kv::ProductId());
  // A check whose files were all current moved only the downloader's own time.
  if (config_.settings.AvDownloadInterval != before.AvDownloadInterval ||
      config_.settings.AvLastDownload != before.AvLastDownload) {
    av_downloader_->SetSchedule(config_.settings.AvDownloadInterval, config_.settings.AvLastDownload);
  }
}

void ModuleManager::CheckDialUp() {
  int64_t now = NowMs();
  if (!dial_up_due_) return;
  if (last_dial_up_check_ && now - *last_dial_up_check_ < static_cast<int64_t>(kDialUpCheckMs)) return;
  last_dial_up_check_ = now;
  // Mirrors the parental check: with the network watched, it waits for Poll to see a network
  // change.
  dial_up_due_ = !wake_ || !wake_->watches_network();
  std::string entry, user;
  bool connected = library_.GetRasConnection(entry, user);
  // The entry name is taken only on a change from disconnected to connected, so it names the
  // connection as it was when it connected.
  if (connected && !dial_up_connected_) dial_up_entry_ = entry;
  dial_up_connected_ = connected;
}

void ModuleManager::WatchForWakeUps() {
  std::vector<kv::NamedEvent*> events;
  for (auto* e : {&exit_, &parameters_changed_, &hands_off_})
    if (*e) events.push_back(&**e);
  // Only the events that exist are watched, together with the machine's store files.
  wake_ = std::make_unique<WakeSources>(events, kv::RegistryKey::StoreFiles(kv::RegistryHive::LocalMachine));
}

void ModuleManager::AddWaits(std::vector<kv::net::PollEntry>& entries) const {
  if (!wake_) return;
  wake_->AddWaits(entries);
  // The stop eventfd joins the poll set, so SIGTERM or SIGINT ends the engine's sleep. Nothing is
  // added before WatchForWakeUps.
  if (g_stop_fd >= 0) {
    kv::net::PollEntry e;
    e.socket = g_stop_fd;
    e.want_read = true;
    entries.push_back(e);
  }
}

int64_t ModuleManager::IdleWaitMs() const {
  if (!wake_ || !wake_->watches_events()) return kNoWakeSources;  // the events need a look every pass
  const int64_t now = NowMs();
  int64_t wait = -1;
  // Keeps the shortest time left and treats a past time as 0. If nothing is due, -1 is returned. A
  // running fetch and an icon check 5000 ms away give min(kFetchPollMs, 5000).
  const auto due = [&](int64_t at) {
    const int64_t left = std::max<int64_t>(at - now, 0);
    wait = wait < 0 ? left : std::min(wait, left);
  };
  const auto after = [&](const std::optional<int64_t>& last, uint64_t interval) {
    // An item that was never checked is due now.
    due(last ? *last + static_cast<int64_t>(interval) : now);
  };
  if (job_) due(now + kFetchPollMs);
  if (parental_due_) after(last_parental_check_, ParentalCheckIntervalMs());
  if (dial_up_due_) after(last_dial_up_check_, kDialUpCheckMs);
  if (config_.MenuIcon.find('/') != std::string::npos) after(last_icon_check_, kIconCheckMs);
  // Poll fetches a configuration that went stale while the network is up.
  if (network_up_ && !retry_start_ms_ && config_.mode == ConfigRecord::kModeStoredAndFetched &&
      last_config_ms_ < kFarFuture - config_.CfgFreshMs) {
    due(last_config_ms_ + config_.CfgFreshMs + 1);
  }
  const int64_t av = av_downloader_->IdleWaitMs(static_cast<uint64_t>(now));
  // A negative downloader wait means it has nothing scheduled.
  if (av >= 0) due(now + av);
  return wait;
}

void ModuleManager::Poll() {
  if (wake_) {
    // Change notices only mark the checks as due; the checks below decide whether to run.
    if (wake_->StoreChanged()) parental_due_ = true;
    if (wake_->NetworkChanged()) dial_up_due_ = true;
  }
  CollectFetch();
  CheckParentalIntegrity();
  CheckDialUp();
  CheckMenuIcon();
  int kind = 0;
  if (library_.CheckNetworkConnection(kind)) {
    bool just_up = !network_up_;
    network_up_ = true;
    int64_t now = NowMs();
    // The call happens when the configuration is stale with no retry pending, or when the network
    // has just come up and CfgFreshMs is at most kFreshOnNetworkUpMs. Configure checks staleness
    // and retry again, so the second case may still do nothing.
    if ((IsConfigStale(now) && !retry_start_ms_) || (config_.CfgFreshMs <= kFreshOnNetworkUpMs && just_up)) {
      Configure();
    }
  } else {
    network_up_ = false;
  }
  // The events' states are read only when they may have changed: a setting finished
  // before this pass is seen by it.
  const bool events_may_be_set = !wake_ || wake_->EventsMayBeSet();
  // exit_seen_ is never cleared; ShouldExit returns it.
  if (events_may_be_set && IsSet(exit_)) exit_seen_ = true;
  if (events_may_be_set && IsSet(parameters_changed_)) {
    (void)parameters_changed_->Reset();
    TakeChangedParameters("CheckChangedParameters II\n");
  }
  if (events_may_be_set && IsSet(hands_off_)) {
    (void)hands_off_->Reset();
    uint32_t value = 0;
    std::string url = library_.GetRefreshUrl(value, kv::ProductId());
    Log::Get().Print(62, "CheckHandsoffUrl: %s\n", url.empty() ? "null" : url.c_str());
    // The stored URL is cleared even when empty. Only a non-empty one is added to the hands-off
    // list.
    library_.ClearRefreshUrl();
    if (!url.empty()) Log::Get().HandsOff().Add(url, value);
  }
  PollAvDownloader();
  // The events are handled: the watcher may wait for the next one.
  if (wake_) wake_->Rearm();
}

void ModuleManager::PollAvDownloader() {
  // The base URL is pushed on every pass, so a new configuration's AvUrl takes effect on the next
  // pass.
  av_downloader_->SetBaseUrl(config_.AvUrl);
  if (config_.settings.AvForceDownload) (void)av_downloader_->ForceDownload();
  av_downloader_->Poll();
}

TimeData ModuleManager::MakeSample(Transaction& t, uint64_t end, double adj_coeff_dsl) {
  TimeData s = t.timing;
  s.size_orig = 0;
  s.size_compressed = 0;
  Msg* resp = t.resp();
  SliceZero* slice = resp ? resp->Receive() : nullptr;
  if (t.IsActive(kDirectionResponse) && slice) {
    const bool accelerated = t.IsAcceleratedResponse();
    // An accelerated response that carries the accelerator's sizes uses them: OutSize as the
    // original size and InSize as the compressed size.
    if (accelerated && slice->HasAcceleratorSizes()) {
      s.size_orig = static_cast<uint32_t>(slice->OutSize());
      s.size_compressed = static_cast<uint32_t>(slice->InSize());
    } else {
      const HttpHeader* h = resp->header.get();
      const uint64_t header_bytes = h ? h->HeaderLength() : 0;
      // Otherwise the body is the bytes received minus the header, never below 0. An accelerated
      // response without sizes is taken to compress to 20%: 10000 body bytes give 2000.
      const uint64_t body = slice->Received() > header_bytes ? slice->Received() - header_bytes : 0;
      s.size_orig = static_cast<uint32_t>(std::min<uint64_t>(body, UINT32_MAX));
      s.size_compressed = accelerated ? static_cast<uint32_t>(s.size_orig * 0.2) : s.size_orig;
    }
    if (t.streamKind == Transaction::kStreamDependent) {
      // The integer part of sqrt(AdjCoeffDsl) multiplies the compressed size. With the default
      // 0.75 the factor is 0, and a coefficient of 4 doubles the size.
      s.size_compressed *= static_cast<uint32_t>(std::sqrt(std::max(adj_coeff_dsl, 0.0)));
    }
  }
  s.end = end;
  return s;
}

void ModuleManager::AddSample(Transaction& t) {
  statistics_.ImportSample(MakeSample(t, static_cast<uint64_t>(NowMs()), config_.AdjCoeffDsl));
}

void ModuleManager::ShowSpeed(int transaction_count) {
  const auto now = static_cast<uint64_t>(NowMs());
  // Works only when a display is due. The DSL figure sent to the library is capped at INT32_MAX,
  // and Fold gets the display and the time after it is shown.
  if (!statistics_.IsDisplayDue(now, transaction_count)) return;
  // ReAdj asks for a re-adjusted coefficient; the coefficients are taken as configured.
  const Statistics::Display d = statistics_.Compute(config_.AdjCoeffModem, config_.AdjCoeffDsl, config_.TimeSmoothMs);
  Log& log = Log::Get();
  log.Print(60, "RAW: modem speed=%d bps, dsl speed=%d bps\n", static_cast<int>(d.raw[Statistics::kModem]),
            static_cast<int>(d.raw[Statistics::kDsl]));
  log.Print(60, "DISPLAY: modem speed=%d bps, dsl speed=%d bps\n", static_cast<int>(d.shown[Statistics::kModem]),
            static_cast<int>(d.shown[Statistics::kDsl]));
  statistics_.Summary(61);
  library_.ShowSpeed(static_cast<int>(std::min<int64_t>(d.shown[Statistics::kDsl], INT32_MAX)));
  statistics_.Fold(d, now);
}

int ModuleManager::LibraryStart() {
  int r = library_.InitKVRCLNT();
  // LibraryStop does nothing unless start returned 0, and a second stop also does nothing.
  library_started_ = r == 0;
  return r;
}

void ModuleManager::LibraryStop() {
  if (!library_started_) return;
  library_started_ = false;
  library_.ShutdownKVRCLNT();
}

void ModuleManager::ShowState(int count) {
  bool active = count > 0;
  // Only changes are sent: the library hears each switch between idle (0) and active (1) once.
  if (active == last_state_) return;
  last_state_ = active;
  library_.ShowState(active ? 1 : 0);
}

bool ModuleManager::RestartProxy() {
  library_.ShowState(0);
  // A post without the user interface's window is broadcast and counts as posted;
  // only that window acts on the request.
  const char* helper = kv::GetBrand().GetHelperWindowName();
  auto window = kv::MessageChannel::FindWindow(helper, helper);
  // The window is looked up before the post, and the result needs both a post and a found window.
  const bool heard = window.ok() && kv::MessageChannel::IsWindow(*window);
  const bool posted = library_.RestartProxy();
  return posted && heard;
}

bool ModuleManager::ShouldExit() {
  if (g_stop_signal != 0 || exit_seen_) return true;
  // Nobody resets the exit event: once seen it stays seen. Watched, it is read the
  // first time and then only after the watcher saw an event set (Poll reads it whenever
  // the events changed).
  if (!wake_ || !exit_read_ || wake_->EventsSignalled()) {
    exit_read_ = true;
    exit_seen_ = IsSet(exit_);
  }
  return exit_seen_;
}

void ModuleManager::InstallStopSignals() {
  // The eventfd is made once and kept. It is non-blocking so the handler's write cannot block, and
  // close-on-exec so child processes do not inherit it.
  if (g_stop_fd < 0) g_stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  struct sigaction sa {};
  sa.sa_handler = &OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // sa_flags stays 0, so a system call interrupted by these signals is not restarted.
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

void ModuleManager::AskDisable1(const char* text) { library_.AskDisable1(text); }

void ModuleManager::AskDisable2(const char* text) { library_.AskDisable2(text); }

uint32_t** ModuleManager::GetTrueHostByName(const char* host) { return library_.GetTrueHostByName(host); }

int ModuleManager::AdProbable(const char* first, const char* second) { return Cfg::AdProbable(first, second, library_); }

int Cfg::AdProbable(const char* first, const char* second, ClientLibrary& library) {
  int res = library.ExecuteAdProbable(first, second);
  // Library results outside 0..100 are logged and clamped: -5 becomes 0 and 130 becomes 100.
  if (res < 0 || res > 100) {
    Log::Get().Print(62, "Cfg::AdProbable(): res = %d\n", res);
    res = std::clamp(res, 0, 100);
  }
  return res;
}

// The version of the user's own database, kept beside it: a database that is gone has
// no version, so that it is fetched again.
std::filesystem::path ModuleManager::LocalSpDbVersionFile() {
  return kv::ResolveProductPath(std::string(kSpywareDbFile) + kLocalSpDbVersionSuffix);
}

int32_t ModuleManager::ReadLocalSpDbVersion() {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(kv::ResolveProductPath(kSpywareDbFile), ec)) return -1;
  std::ifstream in(LocalSpDbVersionFile());
  std::string text;
  // Returns -1 in every unclear case: no database, no version file, an empty first line, more than
  // 11 characters (the length of "-2147483648"), trailing text after the digits, or a value
  // outside int32. ApplyConfig treats -1 as older than any configured version.
  if (!in || !std::getline(in, text) || text.empty() || text.size() > 11) return -1;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return -1;
  return static_cast<int32_t>(v);
}

bool ModuleManager::WriteLocalSpDbVersion(int32_t version) {
  return !kv::WriteFileAtomically(LocalSpDbVersionFile(), std::to_string(version) + "\n");
}
