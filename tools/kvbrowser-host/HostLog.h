#pragma once
// What the test browser host saw, one line per event, shared by its windows' threads:
// "Navigate2 <url>", "Refresh2 <level>", "Quit", "Cancel <event> <0|1>", "Helper ..."...
#include <mutex>
#include <string>
#include <vector>

namespace kvhost {

class HostLog {
 public:
  void Add(std::string line);
  std::vector<std::string> Lines() const;
  // Lines from index `from` on.
  std::vector<std::string> LinesFrom(size_t from) const;
  size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kvhost
