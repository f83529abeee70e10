#include "platform/RegistryHives.h"

#include <strings.h>

#include "platform/Paths.h"

namespace kv {
namespace {

// Below the product key, what only root may write: the parental-control stores and
// the stand-in settings that say where traffic goes or what code loads.
constexpr const char* kMachineSubKeys[] = {"PCS2", "PCS"};
constexpr const char* kMachineValues[] = {"InstallDirectory", "ConfigUrl", "ProxyPort", "PassThroughPort",
                                          "HostsFolder",      "DesktopTargets"};

bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool InList(std::string_view name, const char* const* list, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (Same(name, list[i])) return true;
  }
  return false;
}

// "SOFTWARE", "<product id>".
bool ProductKeyPrefix(const std::vector<std::string>& names, size_t n) {
  if (n > 0 && !Same(names[0], "SOFTWARE")) return false;
  if (n > 1 && !Same(names[1], ProductId())) return false;
  return true;
}

}  // namespace

MachineRoute RouteMachineKey(const std::vector<std::string>& names) {
  if (names.size() <= 2) return ProductKeyPrefix(names, names.size()) ? MachineRoute::kBoth : MachineRoute::kMachine;
  if (!ProductKeyPrefix(names, 2)) return MachineRoute::kMachine;
  return InList(names[2], kMachineSubKeys, std::size(kMachineSubKeys)) ? MachineRoute::kMachine
                                                                       : MachineRoute::kProduct;
}

bool IsMachineValue(const std::vector<std::string>& key_names, std::string_view value_name) {
  // Values of the root and of "SOFTWARE" are machine values; of the product key, the table's.
  if (key_names.size() < 2) return true;
  return InList(value_name, kMachineValues, std::size(kMachineValues));
}

}  // namespace kv
