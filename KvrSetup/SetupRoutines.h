#pragma once
// The small routines the setup steps share: folders, free space, the default
// installation folder, the second-instance window test.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv {

// Creates `path` one level at a time, from the root down; the first level that cannot
// be made stops the walk. True when the path exists at the end. Each level made is
// appended to `created` when given.
bool CreateFolderLevels(const std::string& path, std::vector<std::string>* created = nullptr);

// True when the folder exists and can be listed.
bool FolderExists(const std::string& folder);

// Removes a file or a whole folder; true when it is gone or was never there.
bool DeleteFileOrFolder(const std::string& path);

// The mount point that holds `path` (the nearest existing ancestor's file system).
std::string MountPointOf(const std::string& path);

// True for "/" and for a mount point: no place to install into.
bool IsRootFolder(const std::string& path);

// Free space in KB of the file system holding `path` (its nearest existing ancestor);
// nothing when it cannot be asked. 64-bit: file systems beyond 4 TB count in full.
std::optional<uint64_t> FreeSpaceKb(const std::string& path);

// The default folder for programs: HKEY_LOCAL_MACHINE
// "Software\Microsoft\Windows\CurrentVersion" "ProgramFilesDir", else kBuiltInProgramFolder.
std::string DefaultProgramFolder();
extern const char* const kBuiltInProgramFolder;

// Folder and path helpers on '/' paths.
std::string ParentFolderOf(const std::string& path);  // text before the last '/'
bool SameFolder(const std::string& a, const std::string& b);  // case ignored, trailing '/' ignored

// The second-instance test: a window that is not our own, still exists, and has our
// class and title (class compared without case).
struct WindowNames {
  std::string id;
  std::string window_class;
  std::string title;
};
bool IsOtherSetupWindow(const WindowNames& own, const WindowNames& other, bool other_exists);

}  // namespace kv
