/*
 * Keeps one WH_GETMESSAGE hook per thread in a process-wide singleton map keyed by thread id,
 * together with the browser windows registered on that thread. The hook procedure turns a Left or
 * Right arrow press in a child of the thread's most recently added browser window into Shift+Tab
 * or Tab sent to that window, and blanks the original message. Add and Remove key by the calling
 * thread, so they must run on the thread that owns the browser.
 */
#include "KvrlnBrsrCtrl/MediaHostHooks.h"

#include <algorithm>

#include "KvrlnBrsrCtrl/AddinModule.h"

namespace kv::addin {

MediaHostHooks& MediaHostHooks::Instance() {
  static MediaHostHooks hooks;
  return hooks;
}

void MediaHostHooks::Add(HWND browser) {
  std::lock_guard lock(mutex_);
  // operator[] creates the entry on the first Add; the hook and its module lock are made only
  // then, and later browsers on the thread share them.
  ThreadHook& t = threads_[CurrentThreadId()];
  if (!t.hook) {
    t.hook = SetWindowsHookEx(WH_GETMESSAGE, &MediaHostHooks::OnGetMessage);
    t.lock = std::make_unique<ModuleLock>(Module());
  }
  t.browsers.push_back(browser);
}

void MediaHostHooks::Remove(HWND browser) {
  std::lock_guard lock(mutex_);
  auto it = threads_.find(CurrentThreadId());
  if (it == threads_.end()) return;
  auto& list = it->second.browsers;
  if (auto b = std::find(list.begin(), list.end(), browser); b != list.end()) list.erase(b);
  // Erasing the entry also destroys its ModuleLock, right after the hook is removed. A Remove of
  // an unlisted window still unhooks if the list is already empty.
  if (list.empty()) {
    UnhookWindowsHookEx(it->second.hook);
    threads_.erase(it);
  }
}

void MediaHostHooks::ReleaseAll() {
  std::lock_guard lock(mutex_);
  for (auto& [thread, t] : threads_) UnhookWindowsHookEx(t.hook);
  threads_.clear();
}

HWND MediaHostHooks::BrowserOf(ThreadId thread) {
  std::lock_guard lock(mutex_);
  auto it = threads_.find(thread);
  // When a thread holds several browsers, the last one added wins.
  return it == threads_.end() || it->second.browsers.empty() ? 0 : it->second.browsers.back();
}

LRESULT MediaHostHooks::OnGetMessage(int code, WPARAM w, LPARAM l) {
  auto& self = Instance();
  HHOOK hook = 0;
  {
    std::lock_guard lock(self.mutex_);
    // The hook is read under the lock, and the lock is released before BrowserOf, which takes the
    // same non-recursive mutex again.
    if (auto it = self.threads_.find(CurrentThreadId()); it != self.threads_.end()) hook = it->second.hook;
  }
  auto* msg = reinterpret_cast<Msg*>(l);
  if (code == HC_ACTION && msg && msg->message == WM_KEYDOWN &&
      (msg->wParam == WPARAM(VK_LEFT) || msg->wParam == WPARAM(VK_RIGHT))) {
    HWND browser = self.BrowserOf(CurrentThreadId());
    if (browser && IsChild(browser, msg->hwnd)) {
      const bool back = msg->wParam == WPARAM(VK_LEFT);
      // GetKeyState returns a negative value while the key is down.
      const bool shiftWas = GetKeyState(VK_SHIFT) < 0;
      // Shift is pressed to make Shift+Tab. Afterwards it is released only if the user was not
      // already holding it, so a real Shift press stays down.
      if (back) SetKeyDown(VK_SHIFT, true);
      SendMessage(browser, WM_KEYDOWN, VK_TAB, 0);
      if (back && !shiftWas) SetKeyDown(VK_SHIFT, false);
      msg->message = WM_NULL;  // the arrow itself is spent
    }
  }
  return CallNextHookEx(hook, code, w, l);
}

}  // namespace kv::addin
