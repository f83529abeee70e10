/*
 * Implements the per-process async-select window as a worker thread draining a mutex-guarded
 * queue. Get creates the single object and starts its thread lazily. Post appends under the lock
 * and wakes the thread. Run swaps out the whole batch and handles it unlocked, and fires Tick
 * every kTimerMs. Stop or a kQuit message ends the loop. Destroy only stops the thread, and the
 * object stays allocated. Notices for lower sockets are forwarded through the WPUPostMessage
 * upcall to the window and message that the socket's context records.
 */
#include "CAsyncWindow.h"

#include <atomic>
#include <chrono>
#include <vector>

#include "ModuleHold.h"
#include "ProviderState.h"

namespace kvlsp {

namespace {
// Holds the one window for the process. It is never deleted, so stale pointers stay valid.
std::atomic<CAsyncWindow*> gWindow{nullptr};
std::atomic<bool> gRunning{false};
}  // namespace

// Callers holding only the WSPWINDOW base reach Post through this function pointer.
CAsyncWindow::CAsyncWindow() { PostMessage = &CAsyncWindow::PostThunk; }

BOOL CAsyncWindow::PostThunk(WSPWINDOW* self, UINT msg, WPARAM wParam, LPARAM lParam) {
  return static_cast<CAsyncWindow*>(self)->Post(msg, wParam, lParam);
}

CAsyncWindow* CAsyncWindow::Get() {
  CAsyncWindow* w = gWindow.load(std::memory_order_acquire);
  if (w == nullptr) {
    try {
      w = new CAsyncWindow();
    } catch (...) {
      return nullptr;
    }
    gWindow.store(w, std::memory_order_release);
  }
  // A window stopped by Destroy is restarted on the next Get, with its queue emptied by Start.
  if (!gRunning.load(std::memory_order_acquire)) {
    if (!w->Start()) return nullptr;
    gRunning.store(true, std::memory_order_release);
  }
  return w;
}

CAsyncWindow* CAsyncWindow::Existing() {
  return gRunning.load(std::memory_order_acquire) ? gWindow.load(std::memory_order_acquire) : nullptr;
}

void CAsyncWindow::PostQuitIfExists() {
  if (CAsyncWindow* w = Existing()) w->Post(kQuit, 0, 0);
}

void CAsyncWindow::Destroy() {
  CAsyncWindow* w = gWindow.load(std::memory_order_acquire);
  if (w == nullptr) return;
  // Existing and PostQuitIfExists see nothing from this point, even before the thread has ended.
  gRunning.store(false, std::memory_order_release);
  w->Stop();
}

bool CAsyncWindow::Start() {
  std::lock_guard<std::mutex> l(lock_);
  if (running_) return true;
  queue_.clear();
  quit_ = false;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    return false;
  }
  running_ = true;
  return true;
}

void CAsyncWindow::Stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (!running_) return;
    running_ = false;
    quit_ = true;
    t = std::move(thread_);
  }
  wake_.notify_all();
  if (t.joinable()) {
    // Joining its own thread would throw, so a stop issued from the window thread detaches
    // instead.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

BOOL CAsyncWindow::Post(UINT msg, WPARAM wParam, LPARAM lParam) {
  {
    std::lock_guard<std::mutex> l(lock_);
    // Posts after Stop, or after a quit message was handled, are refused and dropped.
    if (!running_ || quit_) return FALSE;
    queue_.push_back({msg, wParam, lParam});
  }
  wake_.notify_one();
  return TRUE;
}

void CAsyncWindow::Run() {
  HoldModule();
  using Clock = std::chrono::steady_clock;
  auto nextTick = Clock::now() + std::chrono::milliseconds(kTimerMs);
  std::unique_lock<std::mutex> l(lock_);
  for (;;) {
    // Wakes on a message, on quit, or when the next tick is due, whichever comes first.
    wake_.wait_until(l, nextTick, [this] { return quit_ || !queue_.empty(); });
    if (quit_) break;
    std::deque<Message> batch;
    // The batch is swapped out so handlers run without the lock and posters are never blocked by
    // them.
    batch.swap(queue_);
    l.unlock();
    bool quit = false;
    for (const auto& m : batch) {
      // A quit drops every message behind it in the same batch.
      if (m.msg == kQuit) {
        quit = true;
        break;
      }
      Handle(m);
    }
    // The tick is checked after each batch, so a steady stream of messages cannot starve it.
    if (!quit && Clock::now() >= nextTick) {
      Tick();
      nextTick = Clock::now() + std::chrono::milliseconds(kTimerMs);
    }
    l.lock();
    if (quit) {
      quit_ = true;
      break;
    }
  }
  // The re-notify map belongs to the window thread, so it is cleared here rather than by Stop.
  renotify_.clear();
}

namespace {

// The program's window and message of a lower socket, when it has one.
bool ProgramTarget(SOCKET lower, HWND& window, UINT& message, SOCKET& handle) {
  auto ctx = Provider().sockets.FindByLower(lower);
  if (!ctx) return false;
  std::lock_guard<std::mutex> l(ctx->lock);
  // A socket with no window registered for async select gets no notice.
  if (ctx->window == nullptr) return false;
  window = ctx->window;
  message = ctx->message;
  handle = ctx->handle;
  return true;
}

void PostToProgram(SOCKET lower, LPARAM lParam) {
  HWND window = nullptr;
  UINT message = 0;
  SOCKET handle = INVALID_SOCKET;
  // Notices for lower sockets the provider no longer knows are dropped silently.
  if (!ProgramTarget(lower, window, message, handle)) return;
  auto post = Provider().upcalls.lpWPUPostMessage;
  // The program sees its own handle in wParam, never the lower socket.
  if (post != nullptr) post(window, message, static_cast<WPARAM>(handle), lParam);
}

}  // namespace

void CAsyncWindow::Handle(const Message& m) {
  switch (m.msg) {
    case kLowerNotice:
      PostToProgram(static_cast<SOCKET>(m.wParam), m.lParam);
      break;
    case kSetRenotify:
      // A zero value removes the socket, so the map only ever holds non-zero values.
      if (m.lParam == 0) {
        renotify_.erase(static_cast<SOCKET>(m.wParam));
      } else {
        renotify_[static_cast<SOCKET>(m.wParam)] = static_cast<uint32_t>(m.lParam);
      }
      break;
    default:
      break;
  }
}

void CAsyncWindow::Tick() {
  // Targets are collected first, so posting cannot disturb the map while it is being iterated.
  std::vector<SOCKET> due;
  for (const auto& [lower, value] : renotify_) {
    if (value != 0) due.push_back(lower);
  }
  for (SOCKET lower : due) PostToProgram(lower, FD_READ);
}

}  // namespace kvlsp
