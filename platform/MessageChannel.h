#pragma once
// The registered window message and the hidden windows that receive it, between the
// processes of one user. A window is a pair of Unix domain sockets in the per-user
// runtime folder (a datagram socket for posted messages, a stream socket for sent
// messages and text requests) and a record file with its class and title.
//
// Delivery: a window's own reader thread takes messages off its sockets and queues
// them; the owner hands them to its handler by calling Pump() on its own thread (an
// event loop watches WaitFd() and pumps when it turns readable). Text requests are
// answered by the reader thread, without the owner. A window accepts messages only from
// processes of its own user or of root; anything else is dropped unread. The files of
// windows whose process ended are removed by the next lookup or broadcast.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/Export.h"
#include "platform/MessageChannelFrame.h"
#include "platform/Result.h"

namespace kv {

// A window of any process, as FindWindow gives it; empty for none.
using WindowId = std::string;

struct WindowMessage {
  uint32_t message = 0;
  int64_t wparam = 0;
  int64_t lparam = 0;
  bool sent = false;  // the sender waits for the handler's answer
};

class KV_PLATFORM_API MessageWindow {
 public:
  // Most messages waiting for Pump; posts beyond it fail at the sender (EAGAIN).
  static constexpr size_t kMaxQueuedMessages = 10000;
  // Time a connected sender has to deliver its request.
  static constexpr std::chrono::milliseconds kRequestTimeout{2000};

  // The handler's answer goes back to a sender that waits; posted messages' answers are dropped.
  using Handler = std::function<int64_t(const WindowMessage&)>;

  // Creates a window. EINVAL for a class or title longer than kMaxWindowNameBytes.
  static Result<std::unique_ptr<MessageWindow>> Create(std::string_view window_class,
                                                       std::string_view title, Handler handler);
  ~MessageWindow();
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  const WindowId& id() const;

  // Readable while messages wait for Pump.
  int WaitFd() const;
  // Hands the waiting messages to the handler on the calling thread, in arrival order;
  // waits up to `timeout` for the first. Returns how many were handled. One thread
  // pumps a window; a message that its handler sends to its own window times out.
  size_t Pump(std::chrono::milliseconds timeout);

  // The next text request is answered with `text` instead of the title; later ones get
  // the title again.
  void SetNextTextAnswer(std::string text);

 private:
  struct Impl;
  explicit MessageWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A live window as EnumWindows lists it.
struct WindowInfo {
  WindowId id;
  std::string window_class;
  std::string title;
  int owner_pid = 0;
};

class KV_PLATFORM_API MessageChannel {
 public:
  // The message number of a name, the same in every process (ASCII letters compare
  // without case), in 0xC000..0xFFFF. 0 for an empty name.
  static uint32_t RegisterMessage(std::string_view name);

  // A live window with exactly this class and title; ENOENT when there is none.
  static Result<WindowId> FindWindow(std::string_view window_class, std::string_view title);
  static bool IsWindow(const WindowId& window);
  // Every live window of this user's runtime folder, with the process that owns it.
  static std::vector<WindowInfo> EnumWindows();

  // Queues a message and returns at once. ENOENT: no such window; EAGAIN: its queue is full.
  static std::error_code Post(const WindowId& window, uint32_t message, int64_t wparam, int64_t lparam);
  // Delivers a message and waits for the handler's answer, at most `timeout`
  // (ETIMEDOUT). ENOENT: no such window; EPERM: the window belongs to another user.
  static Result<int64_t> Send(const WindowId& window, uint32_t message, int64_t wparam,
                              int64_t lparam, std::chrono::milliseconds timeout);
  // Posts to every window of this user (HWND_BROADCAST); returns how many it reached.
  static Result<size_t> Broadcast(uint32_t message, int64_t wparam, int64_t lparam);
  // FindWindow, then Post to the window found, or Broadcast when there is none, with
  // one look at the windows folder. True when the window got the message, false when
  // it was broadcast (however many it reached); Post's error when the window did not
  // take it, Broadcast's when the folder cannot be used.
  static Result<bool> PostOrBroadcast(std::string_view window_class, std::string_view title, uint32_t message,
                                      int64_t wparam, int64_t lparam);
  // The window's text (its title, or the one-time answer its owner set), at most
  // kMaxChannelTextBytes; waits at most `timeout`.
  static Result<std::string> GetText(const WindowId& window, std::chrono::milliseconds timeout);
  // The same; `owner_pid` gets the process that answered (from the connection's peer
  // credentials), so that a caller can check the answer against that process.
  static Result<std::string> GetText(const WindowId& window, std::chrono::milliseconds timeout, int* owner_pid);
};

}  // namespace kv
