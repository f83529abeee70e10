#include "Manager/ConfigRecord.h"

#include "platform/ProductSettings.h"

ConfigRecord& ConfigRecord::Get() {
  static ConfigRecord record;
  return record;
}

void ConfigRecord::LoadPlatformSettings() {
  kv::ProductSettings s = kv::ProductSettings::Load();
  log_enabled = s.logEnabled;
  log_flush = s.logFlush;
  for (size_t i = 0; i < log_levels.size(); ++i) log_levels[i] = s.logLevels.test(i);
  proxy_port = s.proxyPort;
  pass_through_port = s.passThroughPort;
}

LogSettings ConfigRecord::ToLogSettings() const {
  LogSettings l;
  l.enabled = log_enabled;
  l.flush_each_write = log_flush;
  l.levels = log_levels;
  return l;
}
