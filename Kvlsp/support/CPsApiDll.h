#pragma once
// The process list as the older systems' path reads it: every process id, and the full
// path of a process's program file. Here it is read from /proc (there is no library to
// load); a process that cannot be looked at (ended, or another user's) is skipped.
#include <string>
#include <vector>

class CPsApiDll {
 public:
  // Every process id, in ascending order; none when /proc cannot be read.
  std::vector<int> ProcessIds() const;
  // The full path of the process's program file; empty when it cannot be read.
  std::string ProcessImagePath(int pid) const;
  // The program paths of every process that could be looked at.
  std::vector<std::string> ProcessPaths() const;
};
