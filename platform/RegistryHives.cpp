#include "platform/RegistryHives.h"

#include <strings.h>

#include "platform/Paths.h"

namespace kv {
namespace {

// Below the product key: a key of the product key routed whole (no value name), or one
// value of the product key ("" as key) or of one of its subkeys. A key is a path below
// the product key ("Spyware\\KillList").
struct Rule {
  const char* key;
  const char* value;
  HiveFile file;
};

constexpr Rule kRules[] = {
    // Only root writes: the parental-control stores, what says where traffic goes or
    // what code loads, and what protects or configures every user's programs.
    {"PCS2", nullptr, HiveFile::kMachine},
    {"PCS", nullptr, HiveFile::kMachine},
    {"", "InstallDirectory", HiveFile::kMachine},
    {"", "SetupFolder", HiveFile::kMachine},
    {"", "Country", HiveFile::kMachine},
    {"", "ConfigUrl", HiveFile::kMachine},
    {"", "ProxyPort", HiveFile::kMachine},
    {"", "PassThroughPort", HiveFile::kMachine},
    {"", "HostsFolder", HiveFile::kMachine},
    {"", "DesktopTargets", HiveFile::kMachine},
    {"", "CaFile", HiveFile::kMachine},
    {"", "WindowsVersion", HiveFile::kMachine},
    {"", "LogEnabled", HiveFile::kMachine},
    {"", "LogFlush", HiveFile::kMachine},
    {"", "LogLevels", HiveFile::kMachine},
    {"Av", "POP3", HiveFile::kMachine},
    {"Av", "Engine", HiveFile::kMachine},
    {"Spyware", "FwKill", HiveFile::kMachine},
    // The installation's status, which setup writes and every user's interface reads.
    {"", "Status", HiveFile::kMachine},
    // Each user's own: the choices of the settings pages and the scanner, the mail
    // ports, and the bookkeeping of the antivirus files in that user's data folder.
    {"Adv", nullptr, HiveFile::kUser},
    // The tuner's records of what it changed, which it puts back for its own user.
    {"OldValues", nullptr, HiveFile::kUser},
    {"NewValues", nullptr, HiveFile::kUser},
    {"", "AdsRemoval", HiveFile::kUser},
    {"", "KillPopups", HiveFile::kUser},
    {"", "KillPopupsSelected", HiveFile::kUser},
    {"", "PopupAggress", HiveFile::kUser},
    {"", "DetailedStatus", HiveFile::kUser},
    {"", "Aggressiveness", HiveFile::kUser},
    {"", "CheckUpdates", HiveFile::kUser},
    {"", "CT", HiveFile::kUser},
    {"", "ImageLoss", HiveFile::kUser},
    {"", "StopAnimation", HiveFile::kUser},
    {"", "MaximumPrivacy", HiveFile::kUser},
    {"", "StopFlashAnimation", HiveFile::kUser},
    {"", "BlockSoundEnable", HiveFile::kUser},
    {"", "EnableAcceleration", HiveFile::kUser},
    {"", "AccelerateFtp", HiveFile::kUser},
    {"Spyware", "SLog", HiveFile::kUser},
    {"Spyware", "PeriodicScan", HiveFile::kUser},
    {"Spyware", "TLog", HiveFile::kUser},
    {"Av", "AvLastDownload", HiveFile::kUser},
    {"Av", "AvDownloadInterval", HiveFile::kUser},
    {"Av", "AvForceDownload", HiveFile::kUser},
    // What a user's programs say to each other: the host look-up between the client
    // library and that user's interface, the question text, the browser add-in's refresh
    // request to the proxy, and the interface's own reminders and start record.
    {"", "Host", HiveFile::kUser},
    {"", "HostNames", HiveFile::kUser},
    {"", "Msg", HiveFile::kUser},
    {"", "Refresh", HiveFile::kUser},
    {"", "RefreshUrl", HiveFile::kUser},
    {"", "URemain", HiveFile::kUser},
    {"", "DShow", HiveFile::kUser},
    {"", "InstallStatus", HiveFile::kUser},
    // What a user's programs record of themselves: the programs the firewall ended in
    // that user's session, which that user's scanner page lists.
    {"Spyware\\KillList", nullptr, HiveFile::kUser},
};

bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || ::strncasecmp(a.data(), b.data(), a.size()) == 0);
}

// "SOFTWARE", "<product id>".
bool ProductKeyPrefix(const std::vector<std::string>& names, size_t n) {
  if (n > 0 && !Same(names[0], "SOFTWARE")) return false;
  if (n > 1 && !Same(names[1], ProductId())) return false;
  return true;
}

// How a rule's key compares with the names below the product key.
enum class Match { kNone, kEqual, kRuleBelow, kRuleAbove };

Match Compare(std::string_view rule_key, const std::vector<std::string>& names, size_t from) {
  size_t at = from;
  size_t start = 0;
  while (start < rule_key.size()) {
    size_t end = rule_key.find('\\', start);
    if (end == std::string_view::npos) end = rule_key.size();
    if (at == names.size()) return Match::kRuleBelow;  // the rule names a key below these names
    if (!Same(rule_key.substr(start, end - start), names[at])) return Match::kNone;
    ++at;
    start = end + 1;
  }
  return at == names.size() ? Match::kEqual : Match::kRuleAbove;
}

}  // namespace

MachineRoute RouteMachineKey(const std::vector<std::string>& names) {
  if (names.size() <= 2) return ProductKeyPrefix(names, names.size()) ? MachineRoute::kSplit : MachineRoute::kMachine;
  if (!ProductKeyPrefix(names, 2)) return MachineRoute::kMachine;
  // A key routed whole, or one below it, goes where its rule says.
  for (const Rule& r : kRules) {
    if (r.value) continue;
    const Match m = Compare(r.key, names, 2);
    if (m == Match::kEqual || m == Match::kRuleAbove)
      return r.file == HiveFile::kMachine ? MachineRoute::kMachine
             : r.file == HiveFile::kUser  ? MachineRoute::kUser
                                          : MachineRoute::kProduct;
  }
  // A key that holds values of several files, or has subkeys routed elsewhere.
  for (const Rule& r : kRules) {
    const Match m = Compare(r.key, names, 2);
    if ((r.value && m == Match::kEqual) || m == Match::kRuleBelow) return MachineRoute::kSplit;
  }
  return MachineRoute::kProduct;
}

HiveFile RouteMachineValue(const std::vector<std::string>& key_names, std::string_view value_name) {
  // Values of the root and of "SOFTWARE" are machine values; below, the table's.
  if (key_names.size() < 2) return HiveFile::kMachine;
  for (const Rule& r : kRules) {
    if (r.value && Same(value_name, r.value) && Compare(r.key, key_names, 2) == Match::kEqual) return r.file;
  }
  return HiveFile::kProduct;
}

std::vector<std::string> SplitMachineKeys() {
  const std::string product = std::string("SOFTWARE\\") + ProductId();
  std::vector<std::string> keys{product};
  for (const Rule& r : kRules) {
    if (!r.value || *r.key == '\0' || r.file != HiveFile::kMachine) continue;
    const std::string key = product + "\\" + r.key;
    bool known = false;
    for (const auto& k : keys) known = known || Same(k, key);
    if (!known) keys.push_back(key);
  }
  return keys;
}

}  // namespace kv
