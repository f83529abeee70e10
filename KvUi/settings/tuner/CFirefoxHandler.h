#pragma once
// Firefox on this machine: the profiles that $HOME/.mozilla/firefox/profiles.ini lists,
// edited as the Mozilla handler edits its profiles. Present only when the desktop
// targets include the browsers (bit 0x1 of "DesktopTargets").
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "KvUi/settings/tuner/CBrowserHandler.h"

namespace kv {

class CFirefoxHandler : public CBrowserHandler {
 public:
  CFirefoxHandler();
  bool Apply() override;
  bool Restore() override;
  bool ReadVersion() override;

  static std::filesystem::path ProfilesRoot();
  // The profile folders of a profiles.ini text (Path=, IsRelative=) below `root`.
  static std::vector<std::filesystem::path> ParseProfilesIni(std::string_view text, const std::filesystem::path& root);
  std::vector<std::filesystem::path> ProfileFolders() const;
};

}  // namespace kv
