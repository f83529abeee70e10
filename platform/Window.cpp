/*
 * Keeps every window, hook chain, message queue and active window of the process in one
 * WindowState reached through State() and guarded by its one mutex, with the key table kept in
 * atomics beside it. Each call takes the mutex only to read or change that state and copies out
 * what it needs (a procedure's shared_ptr, a child list, a hook). It lets go of the mutex before
 * calling a window procedure or hook, so those may call back into these functions. Handles come
 * from counters that start at 1 and count up, so 0 stays free to mean none.
 */
#include "platform/Window.h"

#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace kv {
namespace {

// One window's record. Children holds handles in creation order, and each child's parent points
// back, so creation and destruction update both sides together.
struct WindowData {
  std::string className;
  std::string title;
  HWND parent = 0;
  ThreadId thread = 0;
  // Held by shared_ptr so that a call in progress keeps the procedure alive while SetWindowProc
  // replaces it.
  std::shared_ptr<WindowProc> proc;
  std::vector<HWND> children;
};

struct Hook {
  HHOOK id = 0;
  int type = 0;
  ThreadId thread = 0;
  std::shared_ptr<HookProc> proc;
};

struct WindowState {
  std::mutex mutex;
  // Starting both counters at 1 keeps 0 for no window and no hook.
  HWND nextWindow = 1;
  HHOOK nextHook = 1;
  std::map<HWND, WindowData> windows;
  // Newest first, per thread and type.
  std::vector<Hook> hooks;
  // Keyed by the thread that owns the target window. PostMessage fills it, and that thread's
  // PeekMessage empties it.
  std::map<ThreadId, std::deque<Msg>> queues;
  std::map<ThreadId, HWND> active;
  // Each key is atomic, so SetKeyDown and GetKeyState work without the mutex. The index is the
  // virtual key, 0 to 255.
  std::array<std::atomic<bool>, 256> keys{};
};

// Allocated once and never deleted, so the state stays usable from other threads and from static
// destructors while the process exits.
WindowState& State() {
  static auto* s = new WindowState;
  return *s;
}

bool KnownHookType(int type) {
  return type == WH_KEYBOARD || type == WH_GETMESSAGE || type == WH_CBT || type == WH_MOUSE;
}

// The hooks of the chain starting at index `from` (inclusive).
std::shared_ptr<HookProc> HookAt(WindowState& s, int type, ThreadId thread, HHOOK after, HHOOK* id) {
  // Walks the newest-first list. With after 0, the first hook of that type and thread is the
  // chain's head. Otherwise matches are skipped up to and including the one whose id is after, and
  // the next match is returned. For example, A installed before B gives [B, A]: after B returns A,
  // and after A returns nullptr.
  bool seen = after == 0;
  for (auto& h : s.hooks) {
    if (h.type != type || h.thread != thread) continue;
    if (seen) {
      *id = h.id;
      return h.proc;
    }
    if (h.id == after) seen = true;
  }
  return nullptr;
}

}  // namespace

ThreadId CurrentThreadId() {
  // The kernel's thread id, fetched by one syscall per thread and then cached in a thread_local.
  static thread_local ThreadId id = static_cast<ThreadId>(::syscall(SYS_gettid));
  return id;
}

HWND CreateWindow(const std::string& className, const std::string& title, HWND parent, WindowProc proc) {
  auto& s = State();
  HWND hwnd;
  {
    std::lock_guard lock(s.mutex);
    // The parent check and the child's insertion happen under one lock, so the parent cannot
    // vanish between the two.
    if (parent && !s.windows.count(parent)) return 0;
    hwnd = s.nextWindow++;
    WindowData& w = s.windows[hwnd];
    w.className = className;
    w.title = title;
    w.parent = parent;
    w.thread = CurrentThreadId();
    w.proc = std::make_shared<WindowProc>(std::move(proc));
    if (parent) s.windows[parent].children.push_back(hwnd);
  }
  // Hooks and WM_CREATE run after the lock is released, because they may call back into this
  // state. The window is already in the table, so a hook can query it.
  if (CallHooks(WH_CBT, HCBT_CREATEWND, hwnd, 0) != 0) {
    DestroyWindow(hwnd);
    return 0;
  }
  SendMessage(hwnd, WM_CREATE);
  return hwnd;
}

bool DestroyWindow(HWND hwnd) {
  auto& s = State();
  std::vector<HWND> children;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end()) return false;
    // The child list is copied so that the recursion below runs without the lock, and each child's
    // DestroyWindow takes the lock itself.
    children = it->second.children;
  }
  for (HWND c : children) DestroyWindow(c);
  CallHooks(WH_CBT, HCBT_DESTROYWND, hwnd, 0);
  SendMessage(hwnd, WM_DESTROY);
  // The window is looked up again because the hook or its WM_DESTROY handler may already have
  // destroyed it. It is then unlinked from its parent and cleared as any thread's active window.
  std::lock_guard lock(s.mutex);
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end()) return false;
  if (auto p = s.windows.find(it->second.parent); p != s.windows.end()) std::erase(p->second.children, hwnd);
  s.windows.erase(it);
  for (auto& [thread, active] : s.active) {
    if (active == hwnd) active = 0;
  }
  return true;
}

bool IsWindow(HWND hwnd) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  return s.windows.count(hwnd) != 0;
}

HWND GetParent(HWND hwnd) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  auto it = s.windows.find(hwnd);
  return it == s.windows.end() ? 0 : it->second.parent;
}

bool IsChild(HWND parent, HWND hwnd) {
  if (!parent) return false;
  auto& s = State();
  std::lock_guard lock(s.mutex);
  // Climbs from hwnd through its parents until one equals parent. The climb ends at a top window,
  // since find(0) fails when handles start at 1.
  for (auto it = s.windows.find(hwnd); it != s.windows.end(); it = s.windows.find(it->second.parent)) {
    if (it->second.parent == parent) return true;
  }
  return false;
}

std::string GetClassName(HWND hwnd) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  auto it = s.windows.find(hwnd);
  return it == s.windows.end() ? std::string() : it->second.className;
}

std::string GetWindowText(HWND hwnd) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  auto it = s.windows.find(hwnd);
  return it == s.windows.end() ? std::string() : it->second.title;
}

bool SetWindowText(HWND hwnd, const std::string& text) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end()) return false;
  it->second.title = text;
  return true;
}

ThreadId GetWindowThreadId(HWND hwnd) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  auto it = s.windows.find(hwnd);
  return it == s.windows.end() ? 0 : it->second.thread;
}

std::vector<HWND> GetChildWindows(HWND parent) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  auto it = s.windows.find(parent);
  return it == s.windows.end() ? std::vector<HWND>() : it->second.children;
}

HWND FindChildWindow(HWND parent, const std::string& className) {
  // Each level reads its children through GetChildWindows, so no lock is held across the
  // recursion. The search is depth first, in creation order.
  for (HWND c : GetChildWindows(parent)) {
    if (::strcasecmp(GetClassName(c).c_str(), className.c_str()) == 0) return c;
    if (HWND d = FindChildWindow(c, className)) return d;
  }
  return 0;
}

WindowProc SetWindowProc(HWND hwnd, WindowProc proc) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end()) return {};
  // The previous procedure is returned as a copy. A SendMessage already running it keeps its own
  // shared_ptr.
  auto old = std::exchange(it->second.proc, std::make_shared<WindowProc>(std::move(proc)));
  return *old;
}

LRESULT CallWindowProc(const WindowProc& proc, HWND hwnd, uint32_t msg, WPARAM w, LPARAM l) {
  return proc ? proc(hwnd, msg, w, l) : 0;
}

LRESULT SendMessage(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l) {
  std::shared_ptr<WindowProc> proc;
  {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end()) return 0;
    // Copying the shared_ptr lets the procedure run unlocked and outlive a SetWindowProc or
    // DestroyWindow made during the call.
    proc = it->second.proc;
  }
  return CallWindowProc(*proc, hwnd, msg, w, l);
}

bool PostMessage(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end()) return false;
  // Queued for the window's owning thread, not the caller's. Only PeekMessage on that thread takes
  // it.
  s.queues[it->second.thread].push_back(Msg{hwnd, msg, w, l});
  return true;
}

bool PeekMessage(Msg* msg) {
  auto& s = State();
  {
    std::lock_guard lock(s.mutex);
    auto it = s.queues.find(CurrentThreadId());
    if (it == s.queues.end() || it->second.empty()) return false;
    *msg = it->second.front();
    it->second.pop_front();
  }
  // The hook gets a pointer to the caller's Msg, so any change it makes is what the caller then
  // dispatches.
  CallHooks(WH_GETMESSAGE, HC_ACTION, PM_REMOVE, reinterpret_cast<LPARAM>(msg));
  return true;
}

LRESULT DispatchMessage(const Msg& msg) { return SendMessage(msg.hwnd, msg.message, msg.wParam, msg.lParam); }

HWND SetActiveWindow(HWND hwnd) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  // operator[] makes an entry of 0 for a thread that has none, so a thread's first call returns 0.
  return std::exchange(s.active[CurrentThreadId()], hwnd);
}

HWND GetActiveWindow() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  auto it = s.active.find(CurrentThreadId());
  return it == s.active.end() ? 0 : it->second;
}

HHOOK SetWindowsHookEx(int type, HookProc proc, ThreadId thread) {
  if (!KnownHookType(type) || !proc) return 0;
  auto& s = State();
  std::lock_guard lock(s.mutex);
  Hook h{s.nextHook++, type, thread ? thread : CurrentThreadId(), std::make_shared<HookProc>(std::move(proc))};
  // Inserting at the front keeps the list newest first, so the new hook becomes its chain's head.
  s.hooks.insert(s.hooks.begin(), std::move(h));
  return s.hooks.front().id;
}

bool UnhookWindowsHookEx(HHOOK hook) {
  std::shared_ptr<HookProc> gone;  // destroyed after the lock
  auto& s = State();
  std::lock_guard lock(s.mutex);
  auto it = std::find_if(s.hooks.begin(), s.hooks.end(), [&](const Hook& h) { return h.id == hook; });
  if (it == s.hooks.end()) return false;
  // The procedure leaves the list inside the lock, but it is destroyed only when gone goes out of
  // scope after the lock_guard. A destructor that calls back into this state therefore does not
  // take the non-recursive mutex twice.
  gone = std::move(it->proc);
  s.hooks.erase(it);
  return true;
}

LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM w, LPARAM l) {
  auto& s = State();
  std::shared_ptr<HookProc> next;
  HHOOK nextId = 0;
  {
    std::lock_guard lock(s.mutex);
    auto it = std::find_if(s.hooks.begin(), s.hooks.end(), [&](const Hook& h) { return h.id == hook; });
    // An unknown or already removed hook id ends the chain with 0.
    if (it == s.hooks.end()) return 0;
    next = HookAt(s, it->type, it->thread, hook, &nextId);
  }
  return next ? (*next)(code, w, l) : 0;
}

LRESULT CallHooks(int type, int code, WPARAM w, LPARAM l) {
  auto& s = State();
  std::shared_ptr<HookProc> first;
  HHOOK id = 0;
  {
    std::lock_guard lock(s.mutex);
    // Only the head is called. Each later hook runs only when the one before it calls
    // CallNextHookEx, so any hook can end the chain by not passing the event on.
    first = HookAt(s, type, CurrentThreadId(), 0, &id);
  }
  return first ? (*first)(code, w, l) : 0;
}

size_t HookCount(int type, ThreadId thread) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  return std::count_if(s.hooks.begin(), s.hooks.end(),
                       [&](const Hook& h) { return h.type == type && h.thread == thread; });
}

void SetKeyDown(int vk, bool down) {
  // Keys outside 0 to 255 are ignored and always read as up.
  if (vk >= 0 && vk < 256) State().keys[vk].store(down);
}

int16_t GetKeyState(int vk) {
  if (vk < 0 || vk >= 256) return 0;
  // 0x8000 as int16_t sets the sign bit, so a key that is down reads as a negative value.
  return State().keys[vk].load() ? int16_t(0x8000) : 0;
}

}  // namespace kv
