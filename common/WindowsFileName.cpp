/*
 * Maps Windows names to Linux names as text, then resolves them below a folder: an exact match of
 * the mapped name first, else a case-blind scan of its parent folder, else the unresolved mapped
 * path.
 */
#include "common/WindowsFileName.h"

#include <strings.h>

#include <system_error>

namespace kv {
namespace {

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         strncasecmp(s.data() + s.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool HasWindowsExtension(std::string_view name, std::string_view ext) {
  return EndsWithNoCase(name, ext);
}

std::string MapWindowsFileName(std::string_view name) {
  std::string path(name);
  for (char& c : path)
    if (c == '\\') c = '/';
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The size check keeps a bare ".exe" or ".dll" as it is instead of leaving an empty name.
  if (EndsWithNoCase(base, ".exe") && base.size() > 4) {
    base.resize(base.size() - 4);
  } else if (EndsWithNoCase(base, ".dll") && base.size() > 4) {
    // "KVLSP.DLL" becomes "libKVLSP.so": the base keeps its case and only the suffix changes.
    base = "lib" + base.substr(0, base.size() - 4) + ".so";
  }
  return folder + base;
}

namespace {

std::optional<std::filesystem::path> FindIn(const std::filesystem::path& folder, std::string_view name) {
  std::filesystem::path rel(MapWindowsFileName(name));
  // "\etc\x" maps to "/etc/x", which is absolute, so it is refused like any name with a ".." part.
  if (rel.empty() || rel.is_absolute()) return std::nullopt;
  for (const auto& part : rel)
    if (part == "..") return std::nullopt;
  std::filesystem::path parent = (folder / rel).parent_path();
  std::string base = rel.filename().string();
  std::error_code ec;
  // symlink_status is used, so a link counts as found even when its target is missing.
  if (std::filesystem::exists(std::filesystem::symlink_status(parent / base, ec))) return parent / base;
  // Only the last component is compared without case; the folders above it must match exactly, and
  // a scan error ends the search with nothing.
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (EqualNoCase(it->path().filename().string(), base)) return it->path();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> FindMappedFile(const std::filesystem::path& folder,
                                                    std::string_view name) {
  return FindIn(folder, name);
}

std::filesystem::path MappedPath(const std::filesystem::path& folder, std::string_view name) {
  if (auto found = FindMappedFile(folder, name)) return *found;
  return folder / MapWindowsFileName(name);
}

}  // namespace kv
