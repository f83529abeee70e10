#pragma once
// The proxy's process-wide configuration record: the keys of "Cfg.cfg" with their
// defaults, the values other parts of the proxy take from the configuration, the
// built-in values, the log switches and the two listening ports.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvrclnt.h"
#include "system/Log.h"

// One entry of ListDanger: a pattern and its kind ("any" or "not-image").
struct DangerRule {
  std::string pattern;
  std::string kind;
};

struct ConfigRecord {
  // Configuration modes: nothing, stored only, stored and fetched.
  static constexpr int kModeNone = 0;
  static constexpr int kModeStoredOnly = 1;
  static constexpr int kModeStoredAndFetched = 2;
  static constexpr int kMaxDangerRules = 199;
  static constexpr size_t kMaxDangerPattern = 2000;
  static constexpr size_t kMaxDangerKind = 200;

  // [legacy]
  int32_t Authorization = 1;
  int32_t HandleProxy = 2;
  int32_t HandleCache = 1;
  int32_t HandleAdsOverride = 0;
  int32_t Port = 3128;
  int64_t CfgFreshMs = 72ll * 3600000;
  double AdjCoeffModem = 0.75;
  double AdjCoeffDsl = 0.75;
  int64_t TimeSmoothMs = 15000;
  int32_t ReAdj = 0;
  int32_t Turbo = 2;
  int64_t MaxAge1Ms = 180ll * 3600000;
  double MaxRatio1 = 0.10;
  int64_t MaxAge2Ms = 360ll * 3600000;
  double MaxRatio2 = 0.20;
  int32_t Reliable = 1;
  // "Reliable=1,1": the count of reported-destination uses.
  int32_t Reliable2 = 1;
  int32_t DumbPort = 3126;
  int32_t Hzip = 0;
  std::string Proxy0 = "0.0.0.0";
  std::string Proxy1 = "0.0.0.0";
  std::string DumbProxy = "0.0.0.0";
  std::string DenialUrl;
  std::string ReminderUrl;
  std::string AuthExempt = "kelvarion";
  std::string ListDanger;
  std::string Mu = "init";
  // [Miscellaneous]
  std::string SpDbUrl;
  int32_t SpDbVersion = -1;
  // [Interaction]
  std::string MenuIcon;

  // Values that the configuration may set (keys of their own, absent from older
  // configurations: a missing one keeps its default and counts as no failure).
  int32_t ConnLimit = 9;          // [legacy] busy connections before requests wait
  int32_t Capacity = 12;          // [legacy] load the upstream pool admits
  int32_t Fallback = 1;           // [legacy] failed accelerator -> origin server
  int64_t UpstreamRefreshMs = 0;  // [legacy] second upstream refresh, minutes (0 never)
  std::string UpstreamHost;       // [legacy] host name of the second upstream
  int32_t RefLevel = 3;           // [legacy] reference-page level
  int32_t Options = 0x17;         // [legacy] feature bits of the control header
  std::string AvUrl;              // [Miscellaneous] antivirus download point

  // Built-in values that no key changes.
  int mode = kModeStoredAndFetched;
  std::string config_file = "Cfg.cfg";
  std::string config_url;  // the product setting "ConfigUrl"
  int resolver_workers = 6;
  int64_t first_retry_delay_ms = 60000;
  int32_t plus = 3;                    // sent with SetPlus when nothing is stored
  std::string Proxy2 = "0.0.0.0";      // the accelerator's third and fourth address slots
  std::string Proxy3 = "0.0.0.0";
  std::string mode_string;  // after "2" in the control header's version
  int32_t flash_placeholder = 0;  // block page: Flash placeholder for Flash requests
  int32_t pq_switch = 0;          // the "f" letter of the control header
  int32_t local_spdb_version = -1;  // the version of the spyware database in the data folder

  // The user's settings, filled by the client library.
  SettingsRecord settings;

  // The parsed ListDanger.
  std::vector<DangerRule> danger_rules;

  // Platform settings.
  bool log_enabled = false;
  bool log_flush = false;
  std::array<bool, LogSettings::kLevelCount> log_levels = LogSettings::DefaultLevels();
  uint16_t proxy_port = 6198;
  uint16_t pass_through_port = 26199;

  // The process's record.
  static ConfigRecord& Get();
  // Takes the log switches, the level table, the ports and the configuration address
  // from the product settings (product key values, overridden by KV_LOG, KV_LOG_FLUSH,
  // KV_PROXY_PORT, KV_PASSTHROUGH_PORT, KV_CONFIG_URL).
  void LoadPlatformSettings();
  LogSettings ToLogSettings() const;

  // True when a rule of ListDanger matches the URL.
  bool IsDangerous(std::string_view url) const;
};
