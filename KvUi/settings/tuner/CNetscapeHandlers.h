#pragma once
// The Netscape family: Navigator 4 (profile folders from the registry) and Netscape
// 6/7 with Mozilla (profile folders from "registry.dat"). Both edit each profile's
// "prefs.js" and report success whatever happened to each folder.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "KvUi/settings/tuner/CBrowserHandler.h"

namespace kv {

inline constexpr const char* kNavigatorKey = "SOFTWARE\\Netscape\\Netscape Navigator";
inline constexpr const char* kNetscape6Key = "SOFTWARE\\Netscape\\Netscape 6";
inline constexpr const char* kShellFoldersKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// A folder as the registry or a profile list names it: Windows separators become '/'
// unless it is already a Linux path.
std::filesystem::path FolderFromStored(std::string_view text);

class CNetscape4Handler : public CBrowserHandler {
 public:
  CNetscape4Handler();
  bool Apply() override;
  bool Restore() override;
  bool ReadVersion() override;
  // The profile folders: the "DirRoot" of every user, two levels above each mail
  // server's "popstatePath", and with 4.7 every folder in "Users" beside the program.
  std::vector<std::filesystem::path> ProfileFolders() const;
};

class CMozillaHandler : public CBrowserHandler {
 public:
  CMozillaHandler();
  bool Apply() override;
  bool Restore() override;
  bool ReadVersion() override;
  // The versions the edit knows: 6.0 up to 6.1, 6.2.x, 7.0.x.
  static bool IsKnownVersion(std::string_view version);
  // The "registry.dat" files to read, in order.
  std::vector<std::filesystem::path> RegistryFiles() const;
  // The profile folders one "registry.dat" names (its first 5000 bytes): each text that
  // starts with the file's own folder, or follows "YES" and a separator, up to the end
  // of ".slt" (compared without case; the folder keeps its bytes).
  static std::vector<std::string> ProfilesInRegistryDat(std::string_view bytes, std::string_view ownFolder);
  std::vector<std::filesystem::path> ProfileFolders() const;
};

}  // namespace kv
