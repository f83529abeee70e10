/*
 * Runs the periodic scan on a jthread. Start launches Run, which first waits, then alternates a
 * scan and a wait of the current period. This stops once the period is not positive or a stop is
 * requested. Wait and Wake share woken_ under mutex_, so a Wake made before or during a wait ends
 * it. The thread itself clears running_ when Run ends.
 */
#include "KvUi/spyware/SpywareScanThread.h"

#include "KvUi/spyware/CScanEntry.h"

namespace kv {

SpywareScanThread::SpywareScanThread(Timing timing, std::function<int()> periodMinutes, std::function<void()> scan)
    : timing_(timing), periodMinutes_(std::move(periodMinutes)), scan_(std::move(scan)) {}

SpywareScanThread::~SpywareScanThread() { Stop(); }

void SpywareScanThread::Start(const std::string& commandLine) {
  if (running_.load()) return;
  // A finished thread can still be joinable; it is joined here before thread_ is replaced.
  if (thread_.joinable()) thread_.join();
  std::string lower = LowerAscii(commandLine);
  bool allowed = lower.find("/install") == std::string::npos && lower.find("/uninstall") == std::string::npos;
  running_ = true;
  thread_ = std::jthread([this, allowed](std::stop_token stop) { Run(stop, allowed); });
}

void SpywareScanThread::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void SpywareScanThread::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
}

bool SpywareScanThread::Wait(std::stop_token& stop, std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns on stop, on woken_ or on timeout. Clearing woken_ keeps an old Wake from cutting the
  // next wait short.
  wake_.wait_for(lock, stop, duration, [this] { return woken_; });
  woken_ = false;
  return !stop.stop_requested();
}

void SpywareScanThread::Run(std::stop_token stop, bool scansAllowed) {
  try {
    if (Wait(stop, timing_.firstWait)) {
      // The period is re-read after every wait, so after a Wake the next scan runs at once. A
      // period of 5 gives waits of 5 × 60000 ms by default.
      for (int period = periodMinutes_(); period > 0 && !stop.stop_requested(); period = periodMinutes_()) {
        if (scansAllowed) {
          scan_();
          ++scans_;
        }
        if (!Wait(stop, timing_.minute * period)) break;
      }
    }
  } catch (...) {
    // The periodic scan ends quietly.
  }
  // Reached on every exit, including after an exception, so IsRunning turns false and Start can
  // start a new thread.
  running_ = false;
}

}  // namespace kv
