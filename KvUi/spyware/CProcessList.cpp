/*
 * Keeps a snapshot of running processes, matches commands against their canonical paths, and ends
 * and drops processes by index.
 */
#include "KvUi/spyware/CProcessList.h"

#include "KvUi/spyware/CScanEntry.h"

namespace kv {

void CProcessList::Build() {
  items_.clear();
  for (const auto& process : ListProcesses()) {
    std::string path = process.program.string();
    if (path.empty() || path[0] != '/') continue;  // its program file could not be read
    items_.push_back({process.pid, path, CanonicalPath(path)});
  }
}

int CProcessList::FindByCommand(std::string_view command) const {
  std::string text = CanonicalPath(command);
  if (auto quote = text.find('"'); quote != std::string::npos) {
    auto end = text.find('"', quote + 1);
    text = text.substr(quote + 1, end == std::string::npos ? std::string::npos : end - quote - 1);
  }
  for (size_t i = 0; i < items_.size(); ++i)
    if (!items_[i].canonical.empty() && text.find(items_[i].canonical) != std::string::npos)
      return static_cast<int>(i);
  return -1;
}

bool CProcessList::Terminate(int index) {
  if (index < 0 || static_cast<size_t>(index) >= items_.size()) return false;
  if (TerminateProcess(items_[index].pid)) return false;
  items_.erase(items_.begin() + index);
  return true;
}

}  // namespace kv
