#pragma once
// Code that the system loads into other programs: the layered and namespace providers
// of the Winsock catalog, and, listed only and never changed, the libraries of
// /etc/ld.so.preload and of LD_PRELOAD in environment.d files (as layered providers)
// and the name-service modules of nsswitch.conf (as namespace providers). A provider
// counts only when the database's provider list names it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "KvUi/spyware/CAutoStartPlace.h"

namespace kv {

class CProviderPlace : public CAutoStartPlace {
 public:
  static constexpr size_t kMaxListBytes = 64 * 1024;

  void Scan(CScanContext& context) override;

  // The libraries of an ld.so.preload file (blank- or ':'-separated, '#' comments).
  static std::vector<std::string> ParsePreloadList(std::string_view text);
  // The libraries of LD_PRELOAD= lines of an environment.d file.
  static std::vector<std::string> ParseEnvironmentPreload(std::string_view text);
  // The service names of nsswitch.conf, each once, in order of appearance.
  static std::vector<std::string> ParseNssServices(std::string_view text);

 private:
  void ScanCatalog(CScanContext& context);
  void ScanPreload(CScanContext& context);
  void ScanNameServices(CScanContext& context);
};

}  // namespace kv
