#pragma once
// The monitor entry points of the outside library libkvputils.so, loaded from the
// product's library folder on first use. A missing library or entry point is skipped.
#include <filesystem>

namespace kv {

class KvpUtils {
 public:
  // The library file: libkvputils.so in kv::LibraryFolder() unless given.
  explicit KvpUtils(std::filesystem::path library = {});
  ~KvpUtils();
  KvpUtils(const KvpUtils&) = delete;
  KvpUtils& operator=(const KvpUtils&) = delete;

  // Loads the library when needed and calls "MonitorOn"; its result, or null when the
  // library or the entry is missing.
  void* MonitorOn();
  // Calls "MonitorOff" when the library is loaded and has it, then frees the library.
  void MonitorOff();

 private:
  std::filesystem::path file_;
  void* handle_ = nullptr;
};

}  // namespace kv
