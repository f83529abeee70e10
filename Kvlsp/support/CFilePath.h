#pragma once
// A file path as folder, name and extension, and the naming of the provider's logs.
// The folder ends before the last '/' or '\'; the extension follows the last '.' of
// the file name (none when there is no dot or it ends the name). A dot inside a
// folder name is not an extension.
#include <string>
#include <string_view>

#include "CModule.h"

class CFilePath {
 public:
  // Most tries of MakeUnique: name(0) ... name(999).
  static constexpr int kMaxUniqueTries = 1000;

  CFilePath() = default;
  explicit CFilePath(std::string_view fullPath) { Split(fullPath); }

  void Split(std::string_view fullPath);
  // folder "/" name ["." extension]
  std::string GetPath() const;
  // name "." extension
  std::string GetFileName() const;
  bool IsEmpty() const { return folder.empty() && name.empty() && extension.empty(); }

  // The file of a module (nullptr: the host program); throws CLastWinErrExptn.
  static CFilePath FromModule(ModuleHandle module);
  // The host program's name and extension.
  static std::string GetHostFileName();
  static std::string GetModuleFolder(ModuleHandle module, bool withSeparator);
  // Compares the lower-cased file names (without folder and extension): -1, 0, 1.
  static int ComparePaths(std::string_view a, std::string_view b);

  // While a file of GetPath() exists, the name becomes the first name with "(n)"
  // appended, n = 0, 1, ...; false (path unchanged) when kMaxUniqueTries are taken.
  bool MakeUnique();

  std::string folder;
  std::string name;
  std::string extension;
};

// The provider's log: its own file name ("libKvlsp.so" gives "Kvlsp"), extension
// "log", in the provider's log folder (ownFolder) or the host program's folder. False,
// with `out` empty, when the provider's log folder does not exist or MakeUnique fails.
bool MakeLogFilePath(CFilePath& out, bool ownFolder, bool unique);
std::string MakeLogFilePathText(bool ownFolder, bool unique);
// The log "<name>.log" in the logs folder, for a library other than the module.
bool MakeNamedLogFilePath(CFilePath& out, const std::string& name);
// The host program's log: its file name with extension "log", in the host's folder
// (hostFolder) or the provider's log folder. Empty on failure.
std::string MakeHostLogFilePathText(bool hostFolder, bool unique);
