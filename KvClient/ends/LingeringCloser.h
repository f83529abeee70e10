#pragma once
// Ends browser connections whose sending side was shut, on a thread of its own, so
// that the engine's passes do not wait on it: reads and drops what the browser still
// sends until it closes too (or kLinger passed), and only then closes, so that no
// reset cuts the tail of an answer the browser has not read yet.
//
// While connections come or linger the thread looks for new ones every kBatchMs
// instead of being woken for each; only once it has nothing left does the next one
// wake it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

class LingeringCloser {
 public:
  // Longest wait for the browser to close after our side was shut.
  static constexpr std::chrono::milliseconds kLinger{2000};
  // Most connections lingering at once; past it the oldest is closed.
  static constexpr size_t kMaxLingering = 512;
  // How often a busy thread takes what was handed over.
  static constexpr int kBatchMs = 5;
  // Reads of 4 KB a look at one connection takes at most, so that one browser that
  // keeps sending does not hold up the others.
  static constexpr int kDropReads = 16;

  // Starts the thread. on_close, when given, is called on every close (from either
  // thread).
  explicit LingeringCloser(void (*on_close)() = nullptr);
  // Closes what still lingers.
  ~LingeringCloser();
  LingeringCloser(const LingeringCloser&) = delete;
  LingeringCloser& operator=(const LingeringCloser&) = delete;

  // Takes over a connection whose sending side is shut. Without the thread (it could
  // not start) the connection is closed here at once.
  void Add(int handle);
  // Connections handed over and not closed yet.
  size_t Count() const;

 private:
  // One linger, in the order they started (which is the order they end).
  struct Lingering {
    int handle;
    uint64_t serial;  // tells a later connection on the same descriptor number apart
    std::chrono::steady_clock::time_point until;
  };

  bool Start();
  void Run();
  // Watches a new connection; one the browser closed already is closed.
  void Take(int handle);
  // Reads and drops what the browser sent, at most kDropReads reads: false once the
  // browser closed or the connection failed.
  bool DropInput(int handle);
  // Drops what the browser sent; closes on its end or a failure.
  void Drain(int handle);
  void Close(int handle);
  // Closes one the thread held.
  void Closed(int handle);
  // Closes the oldest lingers past their time or past the count limit; the time left
  // until the next one ends (-1: none).
  int Expire();
  void Wake();

  void (*const on_close_)();
  std::mutex mu_;
  std::vector<int> inbox_;
  std::atomic<size_t> count_{0};  // in the inbox or lingering
  bool waiting_ = false;  // the thread waits without a time limit for new work
  bool stopping_ = false;
  int wake_ = -1;         // eventfd
  int epoll_ = -1;
  std::thread thread_;

  // The thread's own.
  std::deque<Lingering> order_;
  std::vector<uint64_t> live_;  // by descriptor: serial of its linger, 0 when none
  size_t lingering_ = 0;
  uint64_t next_serial_ = 1;
};
