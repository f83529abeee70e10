/*
 * Decides which folders the scanner must leave alone and whether a database folder pattern points
 * at one. Current gathers the homes, their standard folders and the install and data folders into
 * the kept list, alongside the fixed system trees. IsProtected compares normalized absolute paths
 * against both lists. NamesProtectedFolder either turns a canonical '\' pattern into a root path
 * for IsProtected or matches it against the end of each listed folder.
 */
#include "KvUi/spyware/ProtectedPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "KvUi/spyware/CScanEntry.h"
#include "platform/Paths.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

// Gives a comparable text: absolute, with links resolved where they exist, or lexically normalized
// when that fails. It has no trailing '/' except for the root itself.
std::string Normal(const fs::path& path) {
  std::error_code ec;
  fs::path p = path.is_absolute() ? path : fs::absolute(path, ec);
  fs::path resolved = fs::weakly_canonical(p, ec);
  std::string text = (ec ? p.lexically_normal() : resolved).string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "/" : text;
}

// A prefix only counts at a component boundary: "/usr" holds "/usr/lib" but not "/usrx", and "/"
// holds everything.
bool IsInside(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// The user folders that xdg-user-dirs names ("XDG_DESKTOP_DIR="$HOME/Desktop""), with
// their usual names where the file does not say.
std::vector<fs::path> UserDirs(const fs::path& file, const fs::path& home) {
  constexpr size_t kMaxBytes = 64 * 1024;
  std::vector<fs::path> out;
  // The usual names are always added, so they stay protected even when the file is missing or
  // names other folders.
  for (const char* name : {"Desktop", "Documents", "Downloads", "Music", "Pictures", "Public", "Templates", "Videos"})
    out.push_back(home / name);
  std::ifstream in(file, std::ios::binary);
  std::string line;
  size_t read = 0;
  while (read < kMaxBytes && std::getline(in, line)) {
    // The cap counts line lengths plus one newline each, so reading stops once about 64 KiB has
    // been consumed.
    read += line.size() + 1;
    const size_t eq = line.find('=');
    if (line.rfind("XDG_", 0) != 0 || eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // "$HOME/Music" becomes home/Music; any value still not absolute after this is ignored.
    if (value.rfind("$HOME", 0) == 0)
      value = home.string() + value.substr(5);
    if (!value.empty() && value.front() == '/') out.emplace_back(value);
  }
  return out;
}

}  // namespace

ProtectedPaths::ProtectedPaths(std::vector<std::string> trees, std::vector<std::string> kept)
    : trees_(std::move(trees)), kept_(std::move(kept)) {}

std::vector<std::string> ProtectedPaths::StandardFolders(const fs::path& home) {
  std::vector<fs::path> folders;
  // Where the variable points and where it points by default: a program may use either.
  auto xdg = [&](const char* variable, const char* fallback) {
    folders.push_back(home / fallback);
    const char* set = std::getenv(variable);
    if (set && *set == '/') folders.emplace_back(set);
    // Returns the last folder added: the variable's value when it is set and absolute, otherwise
    // the default.
    return folders.back();
  };
  // config is therefore the effective config folder, and user-dirs.dirs is read from there.
  const fs::path config = xdg("XDG_CONFIG_HOME", ".config");
  xdg("XDG_DATA_HOME", ".local/share");
  xdg("XDG_STATE_HOME", ".local/state");
  xdg("XDG_CACHE_HOME", ".cache");
  folders.push_back(home / ".local/bin");
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') folders.push_back(runtime);
  // autostart and systemd/user are listed under both the default and the effective config folder.
  for (const fs::path& c : {home / ".config", config}) {
    folders.push_back(c / "autostart");
    folders.push_back(c / "systemd/user");
  }
  for (const fs::path& f : UserDirs(config / "user-dirs.dirs", home)) folders.push_back(f);
  std::vector<std::string> out;
  for (const fs::path& f : folders) {
    out.push_back(Normal(f));
    // Each folder's direct parent is kept as well, e.g. ~/.local/share also adds ~/.local.
    out.push_back(Normal(f.parent_path()));
  }
  // Sorting and unique remove repeats, such as a variable equal to its default.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

ProtectedPaths ProtectedPaths::Current() {
  std::vector<std::string> kept = {"/", "/var", "/home", "/root"};
  std::vector<fs::path> homes;
  // Both $HOME and the password database's home are used when absolute; if they are the same,
  // entries only repeat.
  if (const char* home = std::getenv("HOME"); home && *home == '/') homes.emplace_back(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') homes.emplace_back(pw->pw_dir);
  for (const fs::path& home : homes) {
    kept.push_back(Normal(home));
    for (auto& folder : StandardFolders(home)) kept.push_back(std::move(folder));
  }
  kept.push_back(Normal(InstallFolder()));
  if (auto data = FindDataFolder()) kept.push_back(Normal(*data));
  return ProtectedPaths({"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/boot"},
                        std::move(kept));
}

bool ProtectedPaths::IsProtected(const fs::path& path) const {
  std::string p = Normal(path);
  // Every /lib* folder of the root, not only the listed ones.
  auto end = p.find('/', 1);
  // Any top-level name starting with "lib" matches: "/lib", "/libfoo" and "/lib64/x" all return
  // true.
  if (p.compare(1, 3, "lib") == 0 && (end == std::string::npos || end >= 4)) return true;
  for (const auto& tree : trees_)
    if (IsInside(p, tree)) return true;
  for (const auto& folder : kept_)
    if (IsInside(folder, p)) return true;  // the folder itself or one above it
  return false;
}

bool ProtectedPaths::NamesProtectedFolder(std::string_view folderPattern) const {
  std::string pattern = CanonicalPath(folderPattern);
  while (!pattern.empty() && pattern.back() == '\\') pattern.pop_back();
  // If nothing is left once trailing '\' are removed, the pattern counts as protected.
  if (pattern.empty()) return true;
  std::string asPath = pattern;
  std::replace(asPath.begin(), asPath.end(), '\\', '/');
  // Read from the root: a pattern that becomes "/etc" after the swap lies in a protected tree.
  if (asPath[0] == '/' && IsProtected(asPath)) return true;
  // Both sides end in '\', so the pattern must match the end of a listed folder's canonical text
  // through its last component.
  std::string suffix = pattern + '\\';
  auto endsWith = [&](const std::string& folder) {
    std::string canonical = CanonicalPath(folder);
    if (canonical.back() != '\\') canonical += '\\';
    return canonical.size() >= suffix.size() &&
           canonical.compare(canonical.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return std::any_of(trees_.begin(), trees_.end(), endsWith) || std::any_of(kept_.begin(), kept_.end(), endsWith);
}

}  // namespace kv
