#pragma once
// The autostart folders (XDG autostart): every "*.desktop" file starts its Exec= line
// at logon unless it is hidden.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "KvUi/spyware/CAutoStartPlace.h"

namespace kv {

// Reads the [Desktop Entry] group of an autostart file.
class CDesktopEntryReader {
 public:
  static constexpr size_t kMaxFileBytes = 64 * 1024;

  struct Result {
    std::string exec;  // the Exec= line with its field codes removed
    bool hidden = false;
  };
  // Nothing when the file cannot be read, is larger than kMaxFileBytes or has no Exec=.
  static std::optional<Result> Read(const std::filesystem::path& file);
  static std::optional<Result> Parse(std::string_view text);
  // "%f", "%U" ... removed, "%%" as '%'.
  static std::string RemoveFieldCodes(std::string_view exec);
};

class CStartupFolderPlace : public CAutoStartPlace {
 public:
  void Scan(CScanContext& context) override;

 private:
  void ScanFolder(CScanContext& context, const std::filesystem::path& folder, bool machineWide);
};

}  // namespace kv
