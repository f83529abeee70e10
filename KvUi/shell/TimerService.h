#pragma once
// Timers of the user interface's windows, by number (a window's SetTimer ids), all on
// the main thread: QTimer in the program, manual ticks in tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace kv {

class TimerService {
 public:
  using Callback = std::function<void()>;
  virtual ~TimerService();
  // Starts timer `id`, or restarts it with the new interval and callback when it runs:
  // the callback runs every `interval` until Stop.
  virtual void Start(int id, std::chrono::milliseconds interval, Callback callback) = 0;
  // Timer `id` once: the callback runs after `delay` unless Stop or another start of the
  // id comes first. May be called from the timer's own callback.
  virtual void StartOnce(int id, std::chrono::milliseconds delay, Callback callback) = 0;
  virtual void Stop(int id) = 0;
  virtual bool IsRunning(int id) const = 0;
  // Runs `callback` once after `delay`.
  virtual void SingleShot(std::chrono::milliseconds delay, Callback callback) = 0;
};

// QTimer-backed timers; the callbacks run from the Qt event loop.
class QtTimerService : public TimerService {
 public:
  QtTimerService();
  ~QtTimerService() override;
  void Start(int id, std::chrono::milliseconds interval, Callback callback) override;
  void StartOnce(int id, std::chrono::milliseconds delay, Callback callback) override;
  void Stop(int id) override;
  bool IsRunning(int id) const override;
  void SingleShot(std::chrono::milliseconds delay, Callback callback) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Timers that move only when a test advances them.
class ManualTimerService : public TimerService {
 public:
  void Start(int id, std::chrono::milliseconds interval, Callback callback) override;
  void StartOnce(int id, std::chrono::milliseconds delay, Callback callback) override;
  void Stop(int id) override;
  bool IsRunning(int id) const override;
  void SingleShot(std::chrono::milliseconds delay, Callback callback) override;

  // Moves time on by `ms`, running every callback that falls due, in order of due time.
  void Advance(std::chrono::milliseconds ms);
  // How many times timer `id` was started (restarts included).
  int StartCount(int id) const;
  // How long until timer `id` is due; nothing when it does not run.
  std::optional<std::chrono::milliseconds> DueIn(int id) const;

 private:
  struct Timer {
    std::chrono::milliseconds interval{0};
    std::chrono::milliseconds due{0};
    Callback callback;
    bool repeat = true;
  };
  std::chrono::milliseconds now_{0};
  std::multimap<int, Timer> timers_;  // single shots carry negative ids
  std::map<int, int> starts_;
  int next_single_ = -1;
};

}  // namespace kv
