/*
 * Path and file-system helpers built on std::filesystem and POSIX calls. MountPointOf,
 * IsRootFolder and FreeSpaceKb resolve from the nearest existing ancestor, so a folder not yet
 * created can still be checked.
 */
#include "KvrSetup/SetupRoutines.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <system_error>

#include "common/CUiRegistry.h"

namespace kv {

#ifndef KV_SETUP_PROGRAM_FOLDER
// A build can define KV_SETUP_PROGRAM_FOLDER to replace this default.
#define KV_SETUP_PROGRAM_FOLDER "/usr/local/lib"
#endif
const char* const kBuiltInProgramFolder = KV_SETUP_PROGRAM_FOLDER;

namespace fs = std::filesystem;

bool CreateFolderLevels(const std::string& path, std::vector<std::string>* created) {
  if (path.empty()) return false;
  fs::path full = fs::path(path).lexically_normal();
  fs::path walk;
  for (const auto& part : full) {
    walk /= part;
    if (part == "/" || part.empty()) continue;
    std::error_code ec;
    if (fs::is_directory(walk, ec)) continue;
    // E.g. for "/a/b/c" with only /a present, /a/b and /a/b/c are made and both are recorded.
    if (::mkdir(walk.c_str(), 0755) != 0) break;
    if (created) created->push_back(walk.string());
  }
  std::error_code ec;
  // The answer comes from this final check rather than from the mkdir calls, so a level made
  // elsewhere in between still counts.
  return fs::is_directory(full, ec);
}

bool FolderExists(const std::string& folder) {
  std::error_code ec;
  // Opening a listing needs read permission, so an unreadable folder counts as missing.
  fs::directory_iterator it(folder, ec);
  return !ec;
}

bool DeleteFileOrFolder(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link is still removed.
  if (!fs::exists(fs::symlink_status(path, ec))) return true;
  fs::remove_all(path, ec);
  return !ec;
}

namespace {

// The nearest existing ancestor of a path (the path itself when it exists).
fs::path ExistingAncestor(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  if (p.empty()) p = ".";
  std::error_code ec;
  while (!fs::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  return p;
}

}  // namespace

std::string MountPointOf(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(ExistingAncestor(path), ec);
  p = fs::weakly_canonical(p, ec);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "/";
  while (p.has_parent_path() && p.parent_path() != p) {
    struct stat up {};
    // Climbs while the parent is on the same device; the first change of st_dev marks the mount
    // point.
    if (::stat(p.parent_path().c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    p = p.parent_path();
  }
  return p.string();
}

bool IsRootFolder(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (p == p.root_path()) return true;
  if (!fs::is_directory(p, ec)) return false;
  // A path that does not exist is not a directory, so it counts as root only when it resolves to
  // "/".
  return MountPointOf(p.string()) == p.string();
}

std::optional<uint64_t> FreeSpaceKb(const std::string& path) {
  struct statvfs sv {};
  if (::statvfs(ExistingAncestor(path).c_str(), &sv) != 0) return std::nullopt;
  // f_bavail is the space left to unprivileged users. E.g. 1,000,000 blocks of 4096 bytes give
  // 4,000,000 KB.
  return static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize) / 1024u;
}

std::string DefaultProgramFolder() {
  try {
    CUiRegistry key(0);
    if (key.Open("Software\\Microsoft\\Windows\\CurrentVersion", false)) {
      std::string value = key.GetString("ProgramFilesDir");
      if (!value.empty()) return value;
    }
  } catch (const CUiRegException&) {
  }
  // Reached when the key cannot be opened, the value is empty, or the registry throws.
  return kBuiltInProgramFolder;
}

std::string ParentFolderOf(const std::string& path) {
  auto cut = path.rfind('/');
  if (cut == std::string::npos) return {};
  // "/usr/bin/x" gives "/usr/bin", "/x" gives "/", and "x" gives "".
  return cut == 0 ? std::string("/") : path.substr(0, cut);
}

bool SameFolder(const std::string& a, const std::string& b) {
  auto trim = [](std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  std::string x = trim(a), y = trim(b);
  // After trimming, "/opt/" and "/OPT" match; a lone "/" is kept as is.
  return x.size() == y.size() && ::strcasecmp(x.c_str(), y.c_str()) == 0;
}

bool IsOtherSetupWindow(const WindowNames& own, const WindowNames& other, bool other_exists) {
  // Our own window, or one that no longer exists, is never another setup.
  if (other.id == own.id || !other_exists) return false;
  return other.window_class.size() == own.window_class.size() &&
         ::strcasecmp(other.window_class.c_str(), own.window_class.c_str()) == 0 && other.title == own.title;
}

}  // namespace kv
