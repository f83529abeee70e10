/*
 * Keeps, for each thread, the CWinSink objects of the helpers sited there together with that
 * thread's mouse, keyboard and, in some hosts, CBT hooks. It also keeps the browser window last
 * clicked or typed in. AddThreadSink installs the hooks with the thread's first sink, and
 * RemoveThreadSink removes them with its last. Each hook procedure finds its own hook and the
 * right sink by the calling thread. Sinks are copied out with references while the mutex is held
 * and called only after it is released, so a sink calling back into these functions does not
 * re-enter the held mutex.
 */
#include "KvrlnBrsrCtrl/ThreadSinks.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "KvrlnBrsrCtrl/AddinModule.h"
#include "common/AddinClasses.h"

namespace kv::addin {
namespace {

struct ThreadEntry {
  std::vector<CWinSink*> sinks;  // each holds a reference while listed
  // cbt stays 0 unless the host flags call for a CBT hook.
  HHOOK mouse = 0, keyboard = 0, cbt = 0;
  std::unique_ptr<ModuleLock> lock;
};

struct Tables {
  std::mutex mutex;
  std::map<ThreadId, ThreadEntry> threads;
  // One value for the whole process, not per thread.
  HWND lastClicked = 0;
};

Tables& GetTables() {
  static Tables t;
  return t;
}

HHOOK HookOf(int type) {
  auto& t = GetTables();
  std::lock_guard lock(t.mutex);
  auto it = t.threads.find(CurrentThreadId());
  if (it == t.threads.end()) return 0;
  // Any type other than WH_MOUSE and WH_CBT yields the keyboard hook.
  return type == WH_MOUSE ? it->second.mouse : type == WH_CBT ? it->second.cbt : it->second.keyboard;
}

// The calling thread's sinks, with references.
std::vector<ComPtr<CWinSink>> ThreadSinks() {
  auto& t = GetTables();
  std::lock_guard lock(t.mutex);
  std::vector<ComPtr<CWinSink>> out;
  if (auto it = t.threads.find(CurrentThreadId()); it != t.threads.end()) {
    // The references taken here keep each sink alive after the lock is released, even if it is
    // removed from the table meanwhile.
    for (CWinSink* s : it->second.sinks) out.emplace_back(s);
  }
  return out;
}

// The sink whose browser window holds `hwnd`, else the thread's first; with a reference.
ComPtr<CWinSink> SinkFor(HWND hwnd) {
  auto& t = GetTables();
  std::lock_guard lock(t.mutex);
  auto it = t.threads.find(CurrentThreadId());
  if (it == t.threads.end() || it->second.sinks.empty()) return {};
  for (CWinSink* s : it->second.sinks) {
    HWND b = s->BrowserWindow();
    // A match is the browser window itself or any descendant of it.
    if (b && (b == hwnd || IsChild(b, hwnd))) return ComPtr<CWinSink>(s);
  }
  // Input in a window outside every browser still goes to the thread's first sink.
  return ComPtr<CWinSink>(it->second.sinks.front());
}

void SetLastClicked(HWND browser) {
  auto& t = GetTables();
  std::lock_guard lock(t.mutex);
  t.lastClicked = browser;
}

LRESULT OnMouse(int code, WPARAM w, LPARAM l) {
  HHOOK self = HookOf(WH_MOUSE);
  auto* info = reinterpret_cast<MouseHookInfo*>(l);
  // Only left and right button releases are handled.
  if (code == HC_ACTION && info && (w == WM_LBUTTONUP || w == WM_RBUTTONUP)) {
    // SinkFor may fall back to a sink whose browser does not contain the window. InputCounts then
    // decides, and lastClicked is set only on real containment.
    if (auto sink = SinkFor(info->hwnd); sink && InputCounts(sink->BrowserWindow(), info->hwnd)) {
      HWND b = sink->BrowserWindow();
      if (b && (b == info->hwnd || IsChild(b, info->hwnd))) SetLastClicked(b);
      sink->OnMouseClick(static_cast<uint32_t>(w), *info);
    }
  }
  return CallNextHookEx(self, code, w, l);
}

LRESULT OnKeyboard(int code, WPARAM w, LPARAM l) {
  HHOOK self = HookOf(WH_KEYBOARD);
  // Presses only: bit 31 marks a release, bit 30 a repeat.
  const bool press = (static_cast<uint32_t>(l) & 0xC0000000u) == 0;
  if (code == HC_ACTION && press) {
    // The keyboard hook's arguments carry no window, so the active window is used instead.
    HWND active = GetActiveWindow();
    if (auto sink = SinkFor(active)) {
      HWND b = sink->BrowserWindow();
      if (b && (b == active || IsChild(b, active))) SetLastClicked(b);
      // lastClicked is set above even when InputCounts then keeps the key from the sink.
      if (InputCounts(b, active)) sink->OnKeyDown(static_cast<int>(w));
    }
  }
  return CallNextHookEx(self, code, w, l);
}

bool IsEmbeddingClass(const std::string& name) {
  static constexpr std::string_view kClass = "Shell Embedding";
  // An exact, case-insensitive match; the four-iterator std::equal also requires equal lengths.
  return std::equal(name.begin(), name.end(), kClass.begin(), kClass.end(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b)); });
}

// In the hosts that embed the browser without a window of its own, the "Shell
// Embedding" window made later becomes the browser window of the thread's first sink
// that has none.
LRESULT OnCbt(int code, WPARAM w, LPARAM l) {
  HHOOK self = HookOf(WH_CBT);
  const HWND hwnd = static_cast<HWND>(w);
  // Only the first sink without a browser window adopts the new window, so two such sinks need two
  // embedding windows.
  if (code == HCBT_CREATEWND && IsEmbeddingClass(GetClassName(hwnd))) {
    for (auto& sink : ThreadSinks()) {
      if (!sink->BrowserWindow()) {
        sink->AdoptEmbeddingWindow(hwnd);
        break;
      }
    }
  } else if (code == HCBT_DESTROYWND) {
    // Every sink of the thread is told of each destroyed window.
    for (auto& sink : ThreadSinks()) sink->OnWindowDestroyed(hwnd);
  }
  return CallNextHookEx(self, code, w, l);
}

}  // namespace

bool InputCounts(HWND browser, HWND hwnd) {
  const unsigned flags = HostFlags();
  // kHostMsn is checked before kHostAol. Any other host accepts all input.
  int levels = (flags & kHostMsn) ? 2 : (flags & kHostAol) ? 4 : -1;
  if (levels < 0) return true;
  HWND w = hwnd;
  // Checks hwnd and up to `levels` ancestors. With levels 2, hwnd, its parent or its grandparent
  // may equal browser; deeper nesting gives false unless the parent chain ends sooner.
  for (int i = 0; i <= levels; ++i) {
    if (w == browser) return true;
    w = GetParent(w);
    if (!w) return true;  // the chain of parents ended first
  }
  return false;
}

void AddThreadSink(CWinSink* sink) {
  auto& t = GetTables();
  std::lock_guard lock(t.mutex);
  // The entry is made on first use, and the hooks and module lock are created only while it has no
  // sinks.
  ThreadEntry& e = t.threads[CurrentThreadId()];
  if (e.sinks.empty()) {
    e.mouse = SetWindowsHookEx(WH_MOUSE, &OnMouse);
    e.keyboard = SetWindowsHookEx(WH_KEYBOARD, &OnKeyboard);
    if (HostFlags() & (kHostAol | kHostMsn)) e.cbt = SetWindowsHookEx(WH_CBT, &OnCbt);
    e.lock = std::make_unique<ModuleLock>(Module());
  }
  // This is the table's reference, dropped by RemoveThreadSink.
  sink->AddRef();
  e.sinks.push_back(sink);
}

void RemoveThreadSink(CWinSink* sink) {
  CWinSink* gone = nullptr;
  {
    auto& t = GetTables();
    std::lock_guard lock(t.mutex);
    auto it = t.threads.find(CurrentThreadId());
    // An unknown thread or sink is ignored without a Release.
    if (it == t.threads.end()) return;
    auto& sinks = it->second.sinks;
    auto s = std::find(sinks.begin(), sinks.end(), sink);
    if (s == sinks.end()) return;
    gone = *s;
    sinks.erase(s);
    if (sinks.empty()) {
      UnhookWindowsHookEx(it->second.mouse);
      UnhookWindowsHookEx(it->second.keyboard);
      if (it->second.cbt) UnhookWindowsHookEx(it->second.cbt);
      t.threads.erase(it);
    }
  }
  // Release runs after the mutex is dropped, so a sink destroyed here can call into these tables.
  gone->Release();
}

size_t BrowserWindowCount() {
  auto& t = GetTables();
  std::lock_guard lock(t.mutex);
  size_t n = 0;
  for (auto& [id, e] : t.threads) n += e.sinks.size();
  return n;
}

HWND LastClickedBrowser() {
  auto& t = GetTables();
  std::lock_guard lock(t.mutex);
  return t.lastClicked;
}

}  // namespace kv::addin
