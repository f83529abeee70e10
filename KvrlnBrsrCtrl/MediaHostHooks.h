#pragma once
// In the media player host, each browser thread's message hook: a Left-arrow press in a
// window below the browser window reaches the browser window as Shift+Tab, a Right-arrow
// press as Tab. One hook per thread while a helper object of that thread is sited; each
// hook holds a module lock so that the library is not unloaded under it.
#include <map>
#include <memory>
#include <mutex>

#include "platform/ComModule.h"
#include "platform/Window.h"

namespace kv::addin {

class MediaHostHooks {
 public:
  static MediaHostHooks& Instance();

  // The calling thread's helper object of browser window `browser` is sited.
  void Add(HWND browser);
  // It lets go of its site; the thread's hook goes with its last helper.
  void Remove(HWND browser);
  // Unhooks every thread (the library is detached).
  void ReleaseAll();

 private:
  struct ThreadHook {
    HHOOK hook = 0;
    std::vector<HWND> browsers;  // of the helpers sited on the thread
    std::unique_ptr<ModuleLock> lock;
  };
  static LRESULT OnGetMessage(int code, WPARAM w, LPARAM l);
  HWND BrowserOf(ThreadId thread);

  std::mutex mutex_;
  std::map<ThreadId, ThreadHook> threads_;
};

}  // namespace kv::addin
