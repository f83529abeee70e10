#pragma once
// One browser window of the test host: its own thread, its window tree (the top window,
// "Shell Embedding", the content window), its browser object and the helper objects
// created from the registry. Input reaches the add-in only through the thread's hook
// chains and message queue, as in a real browser.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/BrowserInterfaces.h"
#include "tools/kvbrowser-host/FakeBrowser.h"
#include "tools/kvbrowser-host/HostLog.h"

namespace kvhost {

class BrowserWindow {
 public:
  // Starts the window's thread, builds its windows and loads the helper objects. An
  // embedded browser (as hosts that are not the shell make) has no window of its own
  // when its helpers are sited: only the host's frame, until Embed.
  BrowserWindow(HostLog& log, int index, bool embedded = false);
  ~BrowserWindow();
  BrowserWindow(const BrowserWindow&) = delete;
  BrowserWindow& operator=(const BrowserWindow&) = delete;

  // Runs fn on the window's thread and waits for it (then pumps the thread's messages).
  void Run(const std::function<void()>& fn);
  // Queues fn for the window's thread.
  void Post(std::function<void()> fn);

  // What happens on the window's thread (call through Run):
  // The user goes to a page: BeforeNavigate2 (which may cancel), the new document,
  // NavigateComplete2, the window's load event, DocumentComplete.
  void Navigate(const std::string& url, std::vector<ElementSpec> elements);
  // The page asks for a new window: NewWindow2; true when a sink cancelled it.
  bool NewWindow();
  // A mouse click (press and release) on a window of the tree ("top", "embedding",
  // "content", or a depth below the content window made with AddDepth).
  void Click(const std::string& target, bool right);
  // A key press and release on a window of the tree.
  void Key(int vk, const std::string& target);
  // The toolbar button pressed: its class created from the registry, sited on the
  // browser, its command run; logs "Button <result>".
  void PressButton();
  // Adds a chain of n child windows below the content window (frames, plug-ins).
  void AddDepth(int n);
  // An event of the current document's window (nothing without a document).
  void FireWindowEvent(int32_t dispid);
  // The embedded browser's "Shell Embedding" and content windows are made, or destroyed.
  void Embed();
  void Unembed();
  // Fires OnQuit, lets the helpers go and destroys the windows; the thread then ends.
  void CloseOnThread();

  bool Closed() const;
  kv::HWND Top() const { return top_; }
  // What the browser object reports as its window: none for an embedded browser.
  kv::HWND BrowserHwnd() const { return embedded_ ? 0 : top_; }
  kv::HWND Window(const std::string& target) const;
  HostLog& Log() { return log_; }
  int Index() const { return index_; }
  size_t HelperCount() const { return helpers_.size(); }
  FakeBrowser& Browser() { return *browser_.Get(); }

 private:
  void ThreadMain();
  void Build();
  void LoadHelpers();
  void Pump();

  HostLog& log_;
  int index_;
  bool embedded_ = false;
  kv::HWND top_ = 0, embedding_ = 0, content_ = 0;
  std::vector<kv::HWND> deep_;
  std::vector<kv::WindowProc> procs_;  // of the embedding and content windows
  kv::ComPtr<FakeBrowser> browser_;
  std::vector<kv::ComPtr<kv::IObjectWithSite>> helpers_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kvhost
