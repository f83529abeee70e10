#pragma once
// The test browser host: a process of browser windows that loads the add-in from what
// is registered, with a manual clock that scripts advance.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/Clock.h"
#include "tools/kvbrowser-host/BrowserWindow.h"
#include "tools/kvbrowser-host/HostLog.h"

namespace kvhost {

struct HostOptions {
  // The program path the add-in is told it runs in (the shell, the media player...);
  // empty: this program's own.
  std::filesystem::path hostPath;
  // The monotonic clock's start, e.g. just below the 32-bit tick wrap.
  uint64_t clockStartMs = 1000000;
};

class BrowserHost {
 public:
  explicit BrowserHost(const HostOptions& options);
  ~BrowserHost();

  // A new browser window; its helper objects are loaded by the time it returns.
  BrowserWindow& Open(bool embedded = false);
  BrowserWindow& Window(size_t index) { return *windows_.at(index); }
  size_t WindowCount() const { return windows_.size(); }
  // Closes every window and unloads what the loader may unload.
  void CloseAll();

  kv::ManualClock& Clock() { return clock_; }
  HostLog& Log() { return log_; }

 private:
  kv::ManualClock clock_;
  kv::ScopedClock scoped_;
  HostLog log_;
  std::vector<std::unique_ptr<BrowserWindow>> windows_;
};

}  // namespace kvhost
