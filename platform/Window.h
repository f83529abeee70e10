#pragma once
// An in-process model of windows and input hooks, enough for an add-in that lives in a
// browser's windows: integer handles with a parent, class name, title, owning thread
// and window procedure (which may be subclassed); per-thread message queues; per-thread
// hook chains (mouse, keyboard, CBT, get-message) that a host runs on its input; the
// key state (Shift) a host sets.
//
// All calls are thread-safe. Procedures and hooks are called without any lock held, on
// the calling thread (a host delivers a window's input on the window's own thread).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Export.h"

namespace kv {

using HWND = uint32_t;  // 0: no window
using HHOOK = uint32_t;  // 0: no hook
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using ThreadId = uint32_t;

inline constexpr uint32_t WM_CREATE = 0x0001;
inline constexpr uint32_t WM_DESTROY = 0x0002;
inline constexpr uint32_t WM_MDIDESTROY = 0x0221;
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_KEYDOWN = 0x0100;
inline constexpr uint32_t WM_KEYUP = 0x0101;
inline constexpr uint32_t WM_CHAR = 0x0102;
inline constexpr uint32_t WM_COMMAND = 0x0111;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_MOUSEMOVE = 0x0200;
inline constexpr uint32_t WM_LBUTTONDOWN = 0x0201;
inline constexpr uint32_t WM_LBUTTONUP = 0x0202;
inline constexpr uint32_t WM_RBUTTONDOWN = 0x0204;
inline constexpr uint32_t WM_RBUTTONUP = 0x0205;
inline constexpr uint32_t WM_NULL = 0x0000;

inline constexpr int VK_TAB = 0x09;
inline constexpr int VK_RETURN = 0x0D;
inline constexpr int VK_SHIFT = 0x10;
inline constexpr int VK_CONTROL = 0x11;
inline constexpr int VK_LEFT = 0x25;
inline constexpr int VK_RIGHT = 0x27;
inline constexpr int VK_F5 = 0x74;
inline constexpr int VK_F7 = 0x76;

inline constexpr int WH_KEYBOARD = 2;
inline constexpr int WH_GETMESSAGE = 3;
inline constexpr int WH_CBT = 5;
inline constexpr int WH_MOUSE = 7;

inline constexpr int HC_ACTION = 0;
inline constexpr int HCBT_CREATEWND = 3;
inline constexpr int HCBT_DESTROYWND = 4;
inline constexpr int HCBT_ACTIVATE = 5;

inline constexpr WPARAM PM_REMOVE = 1;

using WindowProc = std::function<LRESULT(HWND, uint32_t msg, WPARAM, LPARAM)>;
// code, wParam, lParam as for the hook type:
//   WH_MOUSE       wParam the mouse message, lParam a MouseHookInfo*
//   WH_KEYBOARD    wParam the virtual key, lParam bit 31 set on release
//   WH_CBT         code HCBT_*, wParam the window
//   WH_GETMESSAGE  wParam PM_REMOVE, lParam the Msg* taken from the queue (may be changed)
// A nonzero result of a mouse, keyboard or CBT hook swallows the event.
using HookProc = std::function<LRESULT(int code, WPARAM, LPARAM)>;

inline constexpr int HTCLIENT = 1;
inline constexpr int HTSYSMENU = 3;
inline constexpr int HTMENU = 5;

struct MouseHookInfo {
  int x = 0, y = 0;
  HWND hwnd = 0;  // the window under the mouse
  int hitTest = HTCLIENT;  // the part of the window: HTCLIENT, HTSYSMENU, HTMENU...
};

struct Msg {
  HWND hwnd = 0;
  uint32_t message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

KV_PLATFORM_API ThreadId CurrentThreadId();

// Creates a window owned by the calling thread. The CBT hooks of that thread see it
// first (HCBT_CREATEWND; nonzero refuses: 0 is returned); then WM_CREATE is sent.
KV_PLATFORM_API HWND CreateWindow(const std::string& className, const std::string& title, HWND parent,
                                  WindowProc proc = {});
// Destroys the window and its descendants (children first), each getting WM_DESTROY.
KV_PLATFORM_API bool DestroyWindow(HWND hwnd);
KV_PLATFORM_API bool IsWindow(HWND hwnd);
KV_PLATFORM_API HWND GetParent(HWND hwnd);
// True when hwnd lies anywhere below parent.
KV_PLATFORM_API bool IsChild(HWND parent, HWND hwnd);
KV_PLATFORM_API std::string GetClassName(HWND hwnd);
KV_PLATFORM_API std::string GetWindowText(HWND hwnd);
KV_PLATFORM_API bool SetWindowText(HWND hwnd, const std::string& text);
KV_PLATFORM_API ThreadId GetWindowThreadId(HWND hwnd);
// Direct children, in order of creation.
KV_PLATFORM_API std::vector<HWND> GetChildWindows(HWND parent);
// The first descendant (depth first) with the class name (case ignored); 0 for none.
KV_PLATFORM_API HWND FindChildWindow(HWND parent, const std::string& className);

// Replaces the window procedure (subclassing); returns the previous one, which the new
// one passes unhandled messages to with CallWindowProc.
KV_PLATFORM_API WindowProc SetWindowProc(HWND hwnd, WindowProc proc);
KV_PLATFORM_API LRESULT CallWindowProc(const WindowProc& proc, HWND hwnd, uint32_t msg, WPARAM w, LPARAM l);
// Calls the window's procedure at once, on the calling thread; 0 for no window.
KV_PLATFORM_API LRESULT SendMessage(HWND hwnd, uint32_t msg, WPARAM w = 0, LPARAM l = 0);
// Queues the message for the window's thread.
KV_PLATFORM_API bool PostMessage(HWND hwnd, uint32_t msg, WPARAM w = 0, LPARAM l = 0);
// Takes the calling thread's next queued message, after its WH_GETMESSAGE hooks have
// seen it; false when the queue is empty.
KV_PLATFORM_API bool PeekMessage(Msg* msg);
KV_PLATFORM_API LRESULT DispatchMessage(const Msg& msg);

// The calling thread's active window.
KV_PLATFORM_API HWND SetActiveWindow(HWND hwnd);
KV_PLATFORM_API HWND GetActiveWindow();

// Installs a hook at the head of the chain of one thread (the caller's by default);
// 0 for an unknown type or an empty procedure.
KV_PLATFORM_API HHOOK SetWindowsHookEx(int type, HookProc proc, ThreadId thread = 0);
KV_PLATFORM_API bool UnhookWindowsHookEx(HHOOK hook);
// Passes the event to the hook after `hook` in its chain; 0 at the end.
KV_PLATFORM_API LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM w, LPARAM l);
// The host's side: runs the calling thread's chain of the type from its head.
KV_PLATFORM_API LRESULT CallHooks(int type, int code, WPARAM w, LPARAM l);
// Hooks of a type installed for a thread.
KV_PLATFORM_API size_t HookCount(int type, ThreadId thread);

// The state of a key as a host sets it; GetKeyState has the high bit set while down.
KV_PLATFORM_API void SetKeyDown(int vk, bool down);
KV_PLATFORM_API int16_t GetKeyState(int vk);

}  // namespace kv
