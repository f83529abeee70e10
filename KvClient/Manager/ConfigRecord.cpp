/*
 * Holds the process's one configuration record and fills its log switches, ports and configuration
 * address from the product settings. It copies the log fields into a LogSettings value and matches
 * URLs against the parsed ListDanger rules.
 */
#include "Manager/ConfigRecord.h"

#include <strings.h>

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
  config_url = s.configUrl;
}

LogSettings ConfigRecord::ToLogSettings() const {
  LogSettings l;
  l.enabled = log_enabled;
  l.flush_each_write = log_flush;
  l.levels = log_levels;
  return l;
}

namespace {

bool EndsWithNoCase(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && strncasecmp(s.data() + s.size() - tail.size(), tail.data(), tail.size()) == 0;
}

bool IsImageUrl(std::string_view url) {
  // The query is cut off before the extension test, so "a.PNG?x=1" counts as an image. Without a
  // '?', find gives npos and substr keeps the whole URL.
  std::string_view path = url.substr(0, url.find('?'));
  for (std::string_view ext : {".gif", ".png", ".jpg", ".jpeg"}) {
    if (EndsWithNoCase(path, ext)) return true;
  }
  return false;
}

}  // namespace

bool ConfigRecord::IsDangerous(std::string_view url) const {
  for (const DangerRule& r : danger_rules) {
    // An empty pattern is skipped, since find of an empty view matches every URL. A rule whose
    // kind is neither "any" nor "not-image" never matches.
    if (r.pattern.empty() || url.find(r.pattern) == std::string_view::npos) continue;
    if (r.kind == "any") return true;
    if (r.kind == "not-image" && !IsImageUrl(url)) return true;
  }
  return false;
}
