#pragma once
// The periodic scan: after a first wait, a scan every period (minutes), until the period
// becomes 0 or the thread is stopped. Waits end at once on Stop() and re-read the
// period on Wake(). During installation (a command line holding "/install" or
// "/uninstall") it never scans. Any exception ends the thread quietly.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kv {

class SpywareScanThread {
 public:
  struct Timing {
    std::chrono::milliseconds firstWait{15000};
    std::chrono::milliseconds minute{60000};
  };

  SpywareScanThread(Timing timing, std::function<int()> periodMinutes, std::function<void()> scan);
  ~SpywareScanThread();
  SpywareScanThread(const SpywareScanThread&) = delete;
  SpywareScanThread& operator=(const SpywareScanThread&) = delete;

  // Starts the thread unless one runs (the command line is read once, lower-cased).
  void Start(const std::string& commandLine);
  bool IsRunning() const { return running_.load(); }
  // Ends the thread and waits for it; returns at once from a wait.
  void Stop();
  // Ends the current wait so that the period is read again.
  void Wake();
  // Scans run so far.
  int Scans() const { return scans_.load(); }

 private:
  void Run(std::stop_token stop, bool scansAllowed);
  // False when stopped.
  bool Wait(std::stop_token& stop, std::chrono::milliseconds duration);

  Timing timing_;
  std::function<int()> periodMinutes_;
  std::function<void()> scan_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool woken_ = false;
  std::atomic<bool> running_{false};
  std::atomic<int> scans_{0};
  std::jthread thread_;
};

}  // namespace kv
