#pragma once
// Firefox on this machine: the profiles that profiles.ini lists in ~/.mozilla/firefox
// and in $XDG_CONFIG_HOME/mozilla/firefox (where current Firefox keeps them), edited as
// the Mozilla handler edits its profiles. Applied only when the desktop targets include
// the browsers (bit 0x1 of "DesktopTargets"); a profile the product changed (its
// "prefs.kvr" backup) is restored whatever "DesktopTargets" says now.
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

  // The folders that may hold a profiles.ini, in the order they are read.
  static std::vector<std::filesystem::path> ProfilesRoots();
  // The profile folders of a profiles.ini text (Path=, IsRelative=) below `root`.
  static std::vector<std::filesystem::path> ParseProfilesIni(std::string_view text, const std::filesystem::path& root);
  std::vector<std::filesystem::path> ProfileFolders() const;

 private:
  bool applies_ = false;
};

}  // namespace kv
