#pragma once
// The provider's window for asynchronous select: a thread with a message queue. It
// gets the lower provider's notices for lower sockets and re-posts them to the
// program's window for the provider's handles, and every 100 ms re-posts FD_READ for
// sockets whose re-notify value a layer set (a layer holding data keeps the program
// reading). One per process; the object is never freed, so a late post from a lower
// provider after the clean-up lands in a stopped window and is dropped.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "Kvlsp/include/WinsockSpi.h"

namespace kvlsp {

class CAsyncWindow : public WSPWINDOW {
 public:
  static constexpr UINT kLowerNotice = WM_USER + 100;
  static constexpr UINT kSetRenotify = WM_USER + 101;
  static constexpr UINT kQuit = 0x0012;
  static constexpr int kTimerMs = 100;

  // The running window, started on first use; nullptr when its thread cannot start.
  // Call under the provider's lock.
  static CAsyncWindow* Get();
  // The running window or nullptr.
  static CAsyncWindow* Existing();
  static void PostQuitIfExists();
  // Stops the thread and waits for it (last clean-up).
  static void Destroy();

  BOOL Post(UINT msg, WPARAM wParam, LPARAM lParam);

 private:
  struct Message {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
  };
  CAsyncWindow();
  static BOOL PostThunk(WSPWINDOW* self, UINT msg, WPARAM wParam, LPARAM lParam);
  bool Start();
  void Stop();
  void Run();
  void Handle(const Message& m);
  void Tick();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Message> queue_;
  bool running_ = false;
  bool quit_ = false;
  std::thread thread_;
  std::map<SOCKET, uint32_t> renotify_;  // window thread only
};

}  // namespace kvlsp
