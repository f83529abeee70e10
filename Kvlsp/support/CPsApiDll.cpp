/*
 * Lists processes from the numeric entries of /proc and reads each one's program path from its exe
 * link; a process that cannot be read gives an empty path and is dropped from ProcessPaths.
 */
#include "CPsApiDll.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

std::vector<int> CPsApiDll::ProcessIds() const {
  std::vector<int> ids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return ids;
  while (const dirent* e = ::readdir(proc)) {
    const char* name = e->d_name;
    const char* end = name + std::strlen(name);
    int pid = 0;
    auto [p, ec] = std::from_chars(name, end, pid);
    // Only entries that are wholly a positive decimal number count; "self" or "12a" are skipped.
    if (ec == std::errc() && p == end && pid > 0) ids.push_back(pid);
  }
  ::closedir(proc);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string CPsApiDll::ProcessImagePath(int pid) const {
  if (pid <= 0) return {};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[PATH_MAX];
  // readlink adds no terminating zero; a result that fills the whole buffer may be cut, so it is
  // refused.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> CPsApiDll::ProcessPaths() const {
  std::vector<std::string> paths;
  for (int pid : ProcessIds()) {
    std::string path = ProcessImagePath(pid);
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}
