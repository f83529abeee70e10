#pragma once
// The proxy's link to its configuration and to the rest of the product: the five
// named control events, the stored and the fetched configuration, the spyware
// database and the menu icon, and every call into the client library.
//
// Everything runs on the engine's thread except the fetches themselves: a fetch of
// the configuration, the spyware database or the menu icon runs on a worker thread
// (one at a time) and its result is applied by a later Poll, in the order parse,
// SignalEvents, save, stored database version, icon, back-off. So a slow or dead
// service never stalls the browsers.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Manager/AvDownloader.h"
#include "Manager/ClientLibrary.h"
#include "Manager/ConfigRecord.h"
#include "Manager/DesignModuleManager.h"
#include "Manager/Statistics.h"
#include "Manager/WakeSources.h"
#include "platform/NamedEvent.h"

// The script's verdicts for the advertisement rules.
struct Cfg {
  // Runs "AdProbable("first","second")" in the hosted page (the texts quoted); the
  // result clamped to 0..100 (a failed run gives 0).
  static int AdProbable(const char* first, const char* second, ClientLibrary& library = ClientLibrary::Get());
};

class ModuleManager : public DesignModuleManager {
 public:
  static constexpr const char* kExitEvent = "KelvarionExit";
  static constexpr const char* kParametersChangedEvent = "KelvarionParametersChanged";
  static constexpr const char* kHandsOffEvent = "KelvarionHandsOff";
  static constexpr const char* kPassThroughEvent = "Kv6199";
  static constexpr const char* kProxyEvent = "Kv6198";

  static constexpr int64_t kFirstRetryDelayMs = 60000;
  static constexpr int64_t kMinRetryDelayMs = 10 * 60000;
  static constexpr int64_t kMaxRetryDelayMs = 3 * 3600000;
  static constexpr uint64_t kParentalCheckMs = 5000;
  // With the store watched, a change is checked at once; changes that come faster are
  // checked together after this pause.
  static constexpr uint64_t kParentalChangeCheckMs = 100;
  static constexpr uint64_t kDialUpCheckMs = 2000;
  static constexpr uint64_t kIconCheckMs = 5000;
  // How often a running fetch is looked at while the proxy is otherwise idle.
  static constexpr int64_t kFetchPollMs = 50;
  static constexpr int64_t kFreshOnNetworkUpMs = 6;
  static constexpr const char* kLocalSpDbVersionSuffix = ".version";
  static constexpr const char* kSpywareDbFile = "db.def";

  // Creates the five manual-reset events ("KelvarionExit", "KelvarionParametersChanged",
  // "KelvarionHandsOff" clear; "Kv6199", "Kv6198" set). When one cannot be created the
  // constructor throws 0.
  explicit ModuleManager(ClientLibrary& library = ClientLibrary::Get(),
                         ConfigRecord& config = ConfigRecord::Get());
  ~ModuleManager() override;

  void Init() override;
  void SignalEvents() override;
  void Poll() override;
  void Configure() override;
  void AddSample(Transaction& transaction) override;
  void ShowSpeed(int transaction_count) override;
  int LibraryStart() override;
  void LibraryStop() override;
  void ShowState(int count) override;
  bool RestartProxy() override;
  bool ShouldExit() override;

  virtual void CheckParentalIntegrity();
  // The least time between two parental integrity checks.
  uint64_t ParentalCheckIntervalMs() const;
  // Reads the settings record and the parental-control policy again (the settings
  // changed, or the store did), logging `log_line`.
  void TakeChangedParameters(const char* log_line);
  virtual void RefreshMenuIcon();
  virtual void CheckMenuIcon();
  virtual void CheckDialUp();
  // Reads and parses the stored configuration; its file time (0: nothing read).
  virtual uint64_t ConfigureFromSaved(bool use_scrambled_file);
  // Starts the fetch of the configuration; false when it could not start.
  virtual bool ConfigureFromWeb();
  virtual bool SaveWebConfig();
  virtual void DownloadSpywareDb();
  virtual void DownloadMenuIcon(bool unconditional, uint64_t local_file_time);

  // Parses a configuration text into the record, then SignalEvents; the failures.
  int ParseConfig(std::string_view text);

  // SIGTERM and SIGINT end the proxy like "KelvarionExit" (async-signal-safe).
  static void InstallStopSignals();

  // Thin wrappers for the other modules.
  void AskDisable1(const char* text);
  void AskDisable2(const char* text);
  uint32_t** GetTrueHostByName(const char* host);
  // The script's advertisement probability of a page and a URL, 0..100.
  int AdProbable(const char* first, const char* second);

  // The engine's idle sleep: watches the control events, the network and the registry
  // store (WakeSources) from now on; the timed checks (parental settings every 5 s,
  // dial-up every 2 s) then run only after a change could have altered their answer:
  // the dial-up check still at most that often, the parental one at once.
  void WatchForWakeUps();
  // The descriptors that end the idle sleep (none before WatchForWakeUps).
  void AddWaits(std::vector<kv::net::PollEntry>& entries) const;
  // Milliseconds until the next timed job of Poll is due: 0 when one is due now, -1
  // when none is (only a wake-up source or traffic can then give Poll work),
  // kNoWakeSources when the events are not watched.
  int64_t IdleWaitMs() const;
  static constexpr int64_t kNoWakeSources = -2;

  // State, for the engine's log and for tests.
  bool IsFetching() const { return job_ != nullptr; }
  bool IsNetworkUp() const { return network_up_; }
  bool IsDialUpConnected() const { return dial_up_connected_; }
  const std::string& DialUpEntry() const { return dial_up_entry_; }
  int64_t RetryDelayMs() const { return retry_delay_ms_; }
  std::optional<int64_t> RetryStartMs() const { return retry_start_ms_; }
  int64_t LastConfigMs() const { return last_config_ms_; }
  const std::string& WebConfigText() const { return web_text_; }
  ConfigRecord& config() { return config_; }
  Statistics& statistics() { return statistics_; }
  // The sample of a finished transaction (sizes by its route and stream kind); end is
  // its end tick.
  static TimeData MakeSample(Transaction& transaction, uint64_t end, double adj_coeff_dsl);
  AvDownloader& av_downloader() { return *av_downloader_; }
  // Where the menu icon is stored (kMenuIconFile, relative to the data folder) when
  // MenuIcon is an address; the address's own file name never counts.
  std::optional<std::string> MenuIconFile() const;
  // The stored version of the spyware database in this user's data folder; -1 when
  // there is none or no database.
  static int32_t ReadLocalSpDbVersion();
  static bool WriteLocalSpDbVersion(int32_t version);
  static std::filesystem::path LocalSpDbVersionFile();

  static constexpr int64_t kFarPast = INT64_MIN / 4;
  static constexpr int64_t kFarFuture = INT64_MAX / 4;

 private:
  struct FetchJob;
  enum class FetchKind { kConfig, kSpywareDb, kIcon };

  void StartFetch(FetchKind kind, const std::string& url, uint64_t since_filetime, std::string file);
  // Applies a finished fetch (engine thread); nothing while it runs.
  void CollectFetch();
  void ApplyConfig(std::optional<std::string> page);
  void ApplySpywareDb(std::optional<std::string> page, int32_t version);
  void ApplyIcon(std::optional<std::string> page, const std::string& file);
  void ConfigureFailed();
  bool IsConfigStale(int64_t now) const;
  bool IsRetryDue(int64_t now) const;
  static int64_t NowMs();
  // The antivirus data: the download point of the configuration, a forced check the
  // settings ask for, then the downloader's own pass.
  void PollAvDownloader();
  static std::string EncodeQueryValue(std::string_view text);

  ClientLibrary& library_;
  ConfigRecord& config_;
  bool last_state_ = false;
  bool library_started_ = false;
  std::string web_text_;
  bool network_up_ = false;
  bool dial_up_connected_ = false;
  std::string dial_up_entry_;
  int64_t last_config_ms_ = kFarPast;
  std::optional<int64_t> retry_start_ms_;
  int64_t retry_delay_ms_ = kFirstRetryDelayMs;
  std::optional<int64_t> last_parental_check_;
  std::optional<int64_t> last_icon_check_;
  std::optional<int64_t> last_dial_up_check_;
  std::shared_ptr<FetchJob> job_;
  std::unique_ptr<AvDownloader> av_downloader_;
  // After a configuration applied, the downloads that follow it, in order.
  bool spyware_db_pending_ = false;
  bool icon_refresh_pending_ = false;
  std::optional<kv::NamedEvent> exit_;
  std::optional<kv::NamedEvent> parameters_changed_;
  std::optional<kv::NamedEvent> hands_off_;
  std::optional<kv::NamedEvent> kv6199_;
  std::optional<kv::NamedEvent> kv6198_;
  Statistics statistics_;
  // Whether a timed check may find something new (always without the wake-up sources).
  bool parental_due_ = true;
  // The last integrity check's answer (nothing before the first).
  std::optional<bool> parental_intact_;
  bool dial_up_due_ = true;
  bool exit_seen_ = false;  // "KelvarionExit" was found set
  bool exit_read_ = false;
  std::unique_ptr<WakeSources> wake_;  // after the events it watches
};
