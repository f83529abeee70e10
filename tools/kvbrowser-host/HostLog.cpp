#include "tools/kvbrowser-host/HostLog.h"

namespace kvhost {

void HostLog::Add(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> HostLog::Lines() const { return LinesFrom(0); }

std::vector<std::string> HostLog::LinesFrom(size_t from) const {
  std::lock_guard lock(mutex_);
  if (from >= lines_.size()) return {};
  return std::vector<std::string>(lines_.begin() + static_cast<long>(from), lines_.end());
}

size_t HostLog::Size() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

}  // namespace kvhost
