#pragma once
// Notices of changes to the registry store's files: inotify on their folders. A write
// shows as a modification of a database or its log; a replaced file as a move; a
// removed, re-made or unreadable one as a deletion, creation or change of its mode or
// owner. Readers only open and close, which is not counted. The folder itself removed,
// moved or made unreadable counts too, and ends the watch. Its descriptor is readable
// when something changed, so a program can sleep until then instead of looking on a
// timer.
#include <filesystem>
#include <string>
#include <vector>

namespace kv {

class StoreWatch {
 public:
  // `files`: the store's database files (RegistryKey::StoreFiles). ok() is false when
  // the watch cannot be made (the caller then looks on a timer).
  explicit StoreWatch(const std::vector<std::filesystem::path>& files);
  ~StoreWatch();
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;

  // False when not made, and again once a watched folder was removed or moved.
  bool ok() const { return fd_ >= 0 && !lost_; }
  int fd() const { return fd_; }
  // Reads every notice that waits; true when one was about the store's files (or notices
  // were lost, or the watch is not ok).
  bool Changed();

 private:
  int fd_ = -1;
  bool lost_ = false;
  std::vector<std::string> names_;  // file names whose changes count
};

}  // namespace kv
