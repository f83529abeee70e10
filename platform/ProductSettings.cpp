/*
 * Builds the platform settings in layers: the defaults, then values of the product key in the
 * machine hive, then a user's recorded port pair, then the KV_ environment variables. Each later
 * source overrides the earlier ones, and a value that fails its check leaves the one below it. The
 * same text parsers read the registry strings and the variables, so both accept exactly the same
 * forms.
 */
#include "platform/ProductSettings.h"

#include <cerrno>
#include <cstdlib>

#include "platform/Paths.h"
#include "platform/RegistryKey.h"
#include "platform/UserPorts.h"

namespace kv {
namespace {

struct KnownVersion {
  const char* name;
  uint32_t major, minor, build, platformId;
};

// ParseWindowsVersion copies the matching row; the names are lowercase because EqualsNoCase folds
// only its first argument.
constexpr KnownVersion kVersions[] = {
    {"95", 4, 0, 950, 1},     {"98", 4, 10, 1998, 1},  {"me", 4, 90, 3000, 1},   {"nt351", 3, 51, 1057, 2},
    {"nt4", 4, 0, 1381, 2},   {"2000", 5, 0, 2195, 2}, {"xp", 5, 1, 2600, 2},    {"vista", 6, 0, 6000, 2},
};

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// Folds only `a`, and only ASCII A-Z, so `b` must already be lowercase: ("On", "on") matches but
// ("on", "On") does not.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// A level number below kLogLevelCount; digits only.
std::optional<size_t> ParseLevel(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<size_t>(c - '0');
    // Checking inside the loop stops before the value can overflow: "1000" fails on its last
    // digit, while "007" gives 7.
    if (v >= kLogLevelCount) return std::nullopt;
  }
  return v;
}

std::optional<std::string> Env(const char* name) {
  // Copies the value at once instead of keeping getenv's pointer.
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// "1"/"on" true, "0"/"off" false, anything else nullopt.
std::optional<bool> ParseSwitch(std::string_view s) {
  if (s == "1" || EqualsNoCase(s, "on")) return true;
  if (s == "0" || EqualsNoCase(s, "off")) return false;
  return std::nullopt;
}

}  // namespace

const std::string& ProductKeyPath() {
  // Built on the first call and reused afterwards.
  static const std::string path = std::string("SOFTWARE\\") + ProductId();
  return path;
}

LogLevelTable DefaultLogLevels() {
  LogLevelTable t;
  for (size_t n : {0, 2, 4, 11, 18, 40, 41, 56, 60, 62, 63, 91, 92, 120, 121}) t.set(n);
  // Sets the 13 even levels 66, 68, ..., 90.
  for (size_t n = 66; n <= 90; n += 2) t.set(n);
  return t;
}

ProductSettings::ProductSettings() : logLevels(DefaultLogLevels()) {}

// Splits on runs of commas and blanks, ORs every token into one table, and rejects the whole list
// if any token is bad. For example, "3-5, 7" sets 3, 4, 5 and 7, while "5-3" or "x" returns
// nullopt. A text made only of separators sets no token and is rejected too.
std::optional<LogLevelTable> ParseLogLevels(std::string_view text) {
  if (text.size() > kMaxLevelListBytes) return std::nullopt;
  LogLevelTable t;
  bool any = false;
  size_t i = 0;
  while (i < text.size()) {
    if (IsSeparator(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    std::string_view token = text.substr(i, end - i);
    i = end;
    any = true;
    if (EqualsNoCase(token, "all")) {
      t.set();
      continue;
    }
    size_t dash = token.find('-');
    // Without a dash, substr(0, npos) is the whole token and `last` equals `first`. A bare "-"
    // fails because ParseLevel("") is nullopt.
    auto first = ParseLevel(token.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : ParseLevel(token.substr(dash + 1));
    if (!first || !last || *last < *first) return std::nullopt;
    for (size_t n = *first; n <= *last; ++n) t.set(n);
  }
  if (!any) return std::nullopt;
  return t;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  // Five digits at most keeps `v` at 99999 or below, so the range check that follows cannot be
  // fooled by wrap-around.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::optional<WindowsVersion> ParseWindowsVersion(std::string_view text) {
  for (const auto& k : kVersions) {
    if (EqualsNoCase(text, k.name)) return WindowsVersion{k.major, k.minor, k.build, k.platformId, k.name};
  }
  return std::nullopt;
}

ProductSettings ProductSettings::Load() {
  ProductSettings s;

  if (auto key = RegistryKey::Open(RegistryHive::LocalMachine, ProductKeyPath())) {
    if (auto v = key->GetDword("LogEnabled")) s.logEnabled = *v != 0;
    if (auto v = key->GetDword("LogFlush")) s.logFlush = *v != 0;
    if (auto v = key->GetString("LogLevels")) {
      if (auto t = ParseLogLevels(*v)) s.logLevels = *t;
    }
    if (auto v = key->GetString("ConfigUrl"); v && !v->empty()) s.configUrl = *v;
    // Registry ports get the same 1..65535 range as ParsePort; paths below are taken only when
    // they are absolute (a leading '/').
    if (auto v = key->GetDword("ProxyPort"); v && *v >= 1 && *v <= 65535) s.proxyPort = static_cast<uint16_t>(*v);
    if (auto v = key->GetDword("PassThroughPort"); v && *v >= 1 && *v <= 65535)
      s.passThroughPort = static_cast<uint16_t>(*v);
    if (auto v = key->GetString("WindowsVersion")) {
      if (auto w = ParseWindowsVersion(*v)) s.windowsVersion = *w;
    }
    if (auto v = key->GetString("HostsFolder"); v && !v->empty() && (*v)[0] == '/') s.hostsFolder = *v;
    if (auto v = key->GetString("CaFile"); v && !v->empty() && (*v)[0] == '/') s.caFile = *v;
    if (auto v = key->GetDword("DesktopTargets")) s.desktopTargets = *v;
  }
  // The user's recorded pair replaces the registry pair, but the port variables below still
  // override both.
  if (auto own = UserPorts::Recorded()) {
    s.proxyPort = own->proxy;
    s.passThroughPort = own->passThrough;
  }

  if (auto e = Env("KV_LOG")) {
    // The switch is tried first, so "1" and "0" mean on and off; a list of only level 1 must be
    // written as "1-1".
    if (auto on = ParseSwitch(*e)) {
      s.logEnabled = *on;
    } else if (auto t = ParseLogLevels(*e)) {
      s.logEnabled = true;
      s.logLevels = *t;
    }
  }
  if (auto e = Env("KV_LOG_FLUSH")) {
    if (auto on = ParseSwitch(*e)) s.logFlush = *on;
  }
  if (auto e = Env("KV_CONFIG_URL"); e && !e->empty()) s.configUrl = *e;
  if (auto e = Env("KV_PROXY_PORT")) {
    if (auto p = ParsePort(*e)) s.proxyPort = *p;
  }
  if (auto e = Env("KV_PASSTHROUGH_PORT")) {
    if (auto p = ParsePort(*e)) s.passThroughPort = *p;
  }
  if (auto e = Env("KV_WINDOWS_VERSION")) {
    if (auto w = ParseWindowsVersion(*e)) s.windowsVersion = *w;
  }
  if (auto e = Env("KV_HOSTS_DIR"); e && !e->empty() && (*e)[0] == '/') s.hostsFolder = *e;
  if (auto e = Env("KV_CA_FILE"); e && !e->empty() && (*e)[0] == '/') s.caFile = *e;
  if (auto e = Env("KV_DESKTOP_TARGETS"); e && !e->empty()) {
    char* end = nullptr;
    // strtoul sets errno only on failure, so errno is cleared first. Base 0 accepts decimal, "0x"
    // hex and leading-zero octal. The '-' test refuses negatives that strtoul would wrap, and the
    // final bound matters where unsigned long is 64 bits.
    errno = 0;
    unsigned long v = std::strtoul(e->c_str(), &end, 0);
    if (errno == 0 && *end == '\0' && (*e)[0] != '-' && v <= 0xFFFFFFFFul) s.desktopTargets = static_cast<uint32_t>(v);
  }
  return s;
}

}  // namespace kv
