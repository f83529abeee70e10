#include "platform/RegistryHives.h"

#include <strings.h>

#include "platform/Paths.h"

namespace kv {
namespace {

// Below the product key: a key of the product key routed whole (no value name), or one
// value of the product key ("" as key) or of one of its subkeys.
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

}  // namespace

MachineRoute RouteMachineKey(const std::vector<std::string>& names) {
  if (names.size() <= 2) return ProductKeyPrefix(names, names.size()) ? MachineRoute::kSplit : MachineRoute::kMachine;
  if (!ProductKeyPrefix(names, 2)) return MachineRoute::kMachine;
  bool has_values = false;
  for (const Rule& r : kRules) {
    if (!Same(names[2], r.key)) continue;
    if (!r.value) return r.file == HiveFile::kMachine ? MachineRoute::kMachine : MachineRoute::kUser;
    has_values = true;
  }
  return has_values && names.size() == 3 ? MachineRoute::kSplit : MachineRoute::kProduct;
}

HiveFile RouteMachineValue(const std::vector<std::string>& key_names, std::string_view value_name) {
  // Values of the root and of "SOFTWARE" are machine values; below, the table's.
  if (key_names.size() < 2) return HiveFile::kMachine;
  const std::string_view key = key_names.size() > 2 ? std::string_view(key_names[2]) : std::string_view();
  for (const Rule& r : kRules) {
    if (r.value && Same(key, r.key) && Same(value_name, r.value)) return r.file;
  }
  return HiveFile::kProduct;
}

}  // namespace kv
