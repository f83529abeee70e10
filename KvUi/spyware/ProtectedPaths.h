#pragma once
// The folders that the scanner never renames, quarantines or deletes, whatever the
// downloaded database says: nothing inside the package manager's trees (/usr, /bin,
// /sbin, /lib*, /etc, /boot), and never /, /var, /home, a home folder, the user's
// standard folders (the XDG base folders, ~/.local/bin, the user folders of
// user-dirs.dirs, the autostart and user unit folders) and their direct parents, the
// product's install or data folder, or a folder above one of them.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class ProtectedPaths {
 public:
  // The list for this system now: the home folders of $HOME and of the running user,
  // the user's standard folders, the install folder and the data folder.
  static ProtectedPaths Current();
  // The user's standard folders of a home ($XDG_* where set and absolute, and their
  // defaults below `home`) with their direct parents.
  static std::vector<std::string> StandardFolders(const std::filesystem::path& home);

  ProtectedPaths(std::vector<std::string> trees, std::vector<std::string> kept);

  // True when the path lies inside a protected tree, is a kept folder or lies above
  // one. The path is made absolute and normal first; links in it are resolved where
  // they exist.
  bool IsProtected(const std::filesystem::path& path) const;
  // True when a database folder pattern ("\name\", canonical form) would name a
  // protected folder: read as a path from the root, or as the last components of a
  // protected folder.
  bool NamesProtectedFolder(std::string_view folderPattern) const;

  const std::vector<std::string>& Trees() const { return trees_; }
  const std::vector<std::string>& Kept() const { return kept_; }

 private:
  std::vector<std::string> trees_;  // nothing inside them
  std::vector<std::string> kept_;   // neither them nor a folder above them
};

}  // namespace kv
