#pragma once
// The proxy's process-wide configuration record. For now it holds what the platform's
// product settings give: the log switch, the log-flush switch, the level table and
// the two listening ports.
#include <array>
#include <cstdint>

#include "system/Log.h"

struct ConfigRecord {
  bool log_enabled = false;
  bool log_flush = false;
  std::array<bool, LogSettings::kLevelCount> log_levels = LogSettings::DefaultLevels();
  uint16_t proxy_port = 6198;
  uint16_t pass_through_port = 26199;

  // The process's record.
  static ConfigRecord& Get();
  // Takes the log switches, the level table and the ports from the product settings
  // (product key values, overridden by KV_LOG, KV_LOG_FLUSH, KV_PROXY_PORT,
  // KV_PASSTHROUGH_PORT).
  void LoadPlatformSettings();
  LogSettings ToLogSettings() const;
};
