/*
 * Splits paths into folder, name and extension, rebuilds them, and derives the log paths of the
 * provider and of the host program. MakeLog puts a name and the extension "log" into either the
 * log folder or the host program's folder, optionally made unique; the public wrappers catch
 * CGenExptn and report failure as false or an empty string.
 */
#include "CFilePath.h"

#include <unistd.h>

#include "Exceptions.h"
#include "ProductPaths.h"
#include "StringHelpers.h"

void CFilePath::Split(std::string_view fullPath) {
  // Both separators count: "C:\a\b.txt" gives folder "C:\a" and file "b.txt"; a path without
  // either has no folder.
  size_t sep = fullPath.find_last_of("/\\");
  std::string_view file = fullPath;
  folder.clear();
  if (sep != std::string_view::npos) {
    folder = std::string(fullPath.substr(0, sep));
    file = fullPath.substr(sep + 1);
  }
  // "a.tar.gz" gives name "a.tar" and extension "gz"; ".bashrc" gives an empty name and extension
  // "bashrc".
  size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == file.size()) {
    // A trailing dot stays part of the name.
    name = std::string(file);
    extension.clear();
  } else {
    name = std::string(file.substr(0, dot));
    extension = std::string(file.substr(dot + 1));
  }
}

std::string CFilePath::GetPath() const {
  // Without a folder the name stays relative (never "/name").
  std::string path = folder.empty() ? name : folder + "/" + name;
  if (!extension.empty()) path += "." + extension;
  return path;
}

std::string CFilePath::GetFileName() const {
  return extension.empty() ? name : name + "." + extension;
}

CFilePath CFilePath::FromModule(ModuleHandle module) {
  auto path = ModuleFilePath(module);
  if (path.empty()) throw CLastWinErrExptn();
  return CFilePath(path.string());
}

std::string CFilePath::GetHostFileName() { return FromModule(nullptr).GetFileName(); }

std::string CFilePath::GetModuleFolder(ModuleHandle module, bool withSeparator) {
  std::string f = FromModule(module).folder;
  if (withSeparator) f += '/';
  return f;
}

// Only the names are compared, so "/x/Foo.txt" and "/y/foo.log" give 0.
int CFilePath::ComparePaths(std::string_view a, std::string_view b) {
  CFilePath pa(ToLower(a));
  CFilePath pb(ToLower(b));
  int c = pa.name.compare(pb.name);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool CFilePath::MakeUnique() {
  const std::string first = name;
  // The unchanged name is checked first, then name(0) up to name(999): 1001 checks in all.
  for (int n = 0;; ++n) {
    // Any access failure counts as free, including a folder that cannot be looked into.
    if (::access(GetPath().c_str(), F_OK) != 0) return true;
    if (n == kMaxUniqueTries) break;
    name = first + "(" + std::to_string(n) + ")";
  }
  name = first;
  return false;
}

namespace {

// "libKvlsp.so" is the provider "Kvlsp".
std::string ProviderName(const CFilePath& file) {
  std::string n = file.name;
  // "lib.so" keeps its name "lib": the prefix is removed only when something follows it.
  if (file.extension == "so" && n.size() > 3 && n.compare(0, 3, "lib") == 0) n.erase(0, 3);
  return n;
}

bool MakeLog(CFilePath& out, const std::string& name, bool inLogFolder, bool unique) {
  // Emptied first, so every false return leaves out empty.
  out = CFilePath();
  std::string folder;
  if (inLogFolder) {
    auto logs = GetLogFolder();
    if (!logs) return false;
    folder = logs->string();
  } else {
    // FromModule can throw CLastWinErrExptn here.
    folder = CFilePath::FromModule(nullptr).folder;
  }
  CFilePath path;
  path.folder = folder;
  path.name = name;
  path.extension = "log";
  if (unique && !path.MakeUnique()) return false;
  out = path;
  return true;
}

}  // namespace

bool MakeLogFilePath(CFilePath& out, bool ownFolder, bool unique) {
  try {
    const auto module = CModule::Instance().GetPath();
    if (module.empty()) throw CLastWinErrExptn();
    return MakeLog(out, ProviderName(CFilePath(module.string())), ownFolder, unique);
  } catch (const CGenExptn&) {
    out = CFilePath();
    return false;
  }
}

bool MakeNamedLogFilePath(CFilePath& out, const std::string& name) {
  try {
    return MakeLog(out, name, true, false);
  } catch (const CGenExptn&) {
    out = CFilePath();
    return false;
  }
}

std::string MakeLogFilePathText(bool ownFolder, bool unique) {
  CFilePath p;
  return MakeLogFilePath(p, ownFolder, unique) ? p.GetPath() : std::string();
}

std::string MakeHostLogFilePathText(bool hostFolder, bool unique) {
  try {
    CFilePath p;
    // The flag is inverted for MakeLog: hostFolder true means the host's own folder, false the log
    // folder.
    return MakeLog(p, CFilePath::FromModule(nullptr).name, !hostFolder, unique) ? p.GetPath() : std::string();
  } catch (const CGenExptn&) {
    return {};
  }
}
