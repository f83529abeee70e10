#include "KvUi/spyware/ProtectedPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "KvUi/spyware/CScanEntry.h"
#include "platform/Paths.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

std::string Normal(const fs::path& path) {
  std::error_code ec;
  fs::path p = path.is_absolute() ? path : fs::absolute(path, ec);
  fs::path resolved = fs::weakly_canonical(p, ec);
  std::string text = (ec ? p.lexically_normal() : resolved).string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "/" : text;
}

bool IsInside(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

}  // namespace

ProtectedPaths::ProtectedPaths(std::vector<std::string> trees, std::vector<std::string> kept)
    : trees_(std::move(trees)), kept_(std::move(kept)) {}

ProtectedPaths ProtectedPaths::Current() {
  std::vector<std::string> kept = {"/", "/var", "/home", "/root"};
  if (const char* home = std::getenv("HOME"); home && *home == '/') kept.push_back(Normal(home));
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    kept.push_back(Normal(pw->pw_dir));
  kept.push_back(Normal(InstallFolder()));
  if (auto data = FindDataFolder()) kept.push_back(Normal(*data));
  return ProtectedPaths({"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/boot"},
                        std::move(kept));
}

bool ProtectedPaths::IsProtected(const fs::path& path) const {
  std::string p = Normal(path);
  // Every /lib* folder of the root, not only the listed ones.
  auto end = p.find('/', 1);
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
  if (pattern.empty()) return true;
  std::string asPath = pattern;
  std::replace(asPath.begin(), asPath.end(), '\\', '/');
  if (asPath[0] == '/' && IsProtected(asPath)) return true;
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
