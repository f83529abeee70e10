#pragma once
// systemd user units enabled to start with the user's session: the entries of every
// "*.wants" folder of /etc/systemd/user (machine-wide) and of the user's unit folder.
// An entry is named by its unit and runs the unit's ExecStart= command.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "KvUi/spyware/CAutoStartPlace.h"

namespace kv {

class CSystemdUnitPlace : public CAutoStartPlace {
 public:
  static constexpr size_t kMaxUnitBytes = 64 * 1024;

  void Scan(CScanContext& context) override;

  // The first ExecStart= of the [Service] section, without its prefix characters
  // ("-", "@", "+", "!", ":"); nothing when there is none.
  static std::optional<std::string> ParseExecStart(std::string_view unitText);
  // The unit file a link of a "*.wants" folder stands for.
  static std::optional<std::filesystem::path> UnitFile(const std::filesystem::path& link,
                                                       const std::filesystem::path& unitFolder);

 private:
  void ScanFolder(CScanContext& context, const std::filesystem::path& unitFolder, bool machineWide);
};

}  // namespace kv
