/*
 * Exercises the window emulation in platform/Window.h through its Win32-style calls. The tests
 * cover a parent/child tree of windows and its destruction, the per-thread active window,
 * subclassing by swapping window procedures, per-thread hook chains, and CBT and message hooks
 * acting on window creation and the posted-message queue. Each test creates its own windows and
 * hooks and removes them before it ends, so tests do not see each other's state.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/Window.h"

namespace {

using namespace kv;

TEST(WindowTest, TreeOfWindows) {
  std::vector<std::string> seen;
  // Builds a procedure that records WM_DESTROY under the given name, so the order in which windows
  // are torn down can be compared afterwards.
  auto logger = [&](const char* name) {
    return [&seen, name](HWND, uint32_t msg, WPARAM, LPARAM) -> LRESULT {
      if (msg == WM_DESTROY) seen.push_back(std::string("destroy ") + name);
      return 0;
    };
  };
  HWND top = CreateWindow("IEFrame", "Top", 0, logger("top"));
  HWND mid = CreateWindow("Shell Embedding", "", top, logger("mid"));
  HWND leaf = CreateWindow("Internet Explorer_Server", "", mid, logger("leaf"));
  ASSERT_TRUE(top && mid && leaf);
  // A parent handle that names no existing window makes creation fail and return 0.
  EXPECT_EQ(CreateWindow("X", "", 999999), 0u);  // no such parent
  EXPECT_EQ(GetParent(leaf), mid);
  EXPECT_EQ(GetParent(top), 0u);
  // IsChild holds for any descendant, grandchildren included, but is false for a window tested
  // against itself.
  EXPECT_TRUE(IsChild(top, leaf));
  EXPECT_TRUE(IsChild(mid, leaf));
  EXPECT_FALSE(IsChild(leaf, top));
  EXPECT_FALSE(IsChild(top, top));
  EXPECT_EQ(GetClassName(mid), "Shell Embedding");
  EXPECT_EQ(GetWindowText(top), "Top");
  // The class-name lookup here matches despite different letter case and reaches the grandchild
  // through mid.
  EXPECT_EQ(FindChildWindow(top, "internet explorer_server"), leaf);
  EXPECT_EQ(GetWindowThreadId(leaf), CurrentThreadId());
  SetActiveWindow(top);
  EXPECT_EQ(GetActiveWindow(), top);
  // The active window is kept per thread: a fresh thread sees 0, not top.
  std::thread([&] { EXPECT_EQ(GetActiveWindow(), 0u); }).join();

  // Destroying the top window destroys its descendants too, each child before its parent, hence
  // leaf, mid, top in the log.
  EXPECT_TRUE(DestroyWindow(top));
  EXPECT_EQ(seen, (std::vector<std::string>{"destroy leaf", "destroy mid", "destroy top"}));
  EXPECT_FALSE(IsWindow(leaf));
  // Destroying the active window also clears the active setting for this thread.
  EXPECT_EQ(GetActiveWindow(), 0u);
  // The handle is gone, so a second destroy reports failure.
  EXPECT_FALSE(DestroyWindow(top));
}

TEST(WindowTest, SubclassingChainsToThePreviousProcedure) {
  std::vector<std::string> seen;
  HWND w = CreateWindow("C", "", 0, [&](HWND, uint32_t msg, WPARAM, LPARAM) -> LRESULT {
    if (msg == WM_COMMAND) seen.push_back("original");
    return 1;
  });
  // The previous procedure is held in a shared_ptr so the new lambda can capture it before
  // SetWindowProc has returned that procedure; the copy captured by value keeps it alive as long
  // as the lambda.
  auto old = std::make_shared<WindowProc>();
  *old = SetWindowProc(w, [&, old](HWND h, uint32_t msg, WPARAM wp, LPARAM lp) -> LRESULT {
    if (msg == WM_COMMAND) seen.push_back("subclass");
    if (msg == WM_COMMAND && wp == 2) return 5;  // handled here
    return CallWindowProc(*old, h, msg, wp, lp);
  });
  // wParam 1 passes through the subclass to the original, which returns 1; wParam 2 is answered by
  // the subclass with 5 and never reaches the original.
  EXPECT_EQ(SendMessage(w, WM_COMMAND, 1), 1);
  EXPECT_EQ(SendMessage(w, WM_COMMAND, 2), 5);
  EXPECT_EQ(seen, (std::vector<std::string>{"subclass", "original", "subclass"}));
  // The old procedure back in place.
  SetWindowProc(w, *old);
  seen.clear();
  SendMessage(w, WM_COMMAND, 2);
  EXPECT_EQ(seen, std::vector<std::string>{"original"});
  DestroyWindow(w);
  // Sending to a destroyed window yields 0.
  EXPECT_EQ(SendMessage(w, WM_COMMAND), 0);
}

TEST(WindowTest, HookChainsPerThreadNewestFirst) {
  std::vector<std::string> seen;
  HHOOK first = 0, second = 0;
  // The handle variables are declared before the lambdas so each hook can pass its own handle to
  // CallNextHookEx once the assignment has happened.
  first = SetWindowsHookEx(WH_KEYBOARD, [&](int code, WPARAM w, LPARAM l) -> LRESULT {
    seen.push_back("first " + std::to_string(w));
    return CallNextHookEx(first, code, w, l);
  });
  second = SetWindowsHookEx(WH_KEYBOARD, [&](int code, WPARAM w, LPARAM l) -> LRESULT {
    seen.push_back("second " + std::to_string(w));
    if (w == VK_F5) return 1;  // swallowed
    return CallNextHookEx(second, code, w, l);
  });
  ASSERT_TRUE(first && second);
  // An unknown hook type such as 99 is refused with a 0 handle.
  EXPECT_EQ(SetWindowsHookEx(99, [](int, WPARAM, LPARAM) -> LRESULT { return 0; }), 0u);
  EXPECT_EQ(HookCount(WH_KEYBOARD, CurrentThreadId()), 2u);

  // The newest hook runs first; key 65 passes through both hooks and the end of the chain gives 0,
  // while VK_F5 (116 in the log) is stopped by the second hook with 1.
  EXPECT_EQ(CallHooks(WH_KEYBOARD, HC_ACTION, 65, 0), 0);
  EXPECT_EQ(CallHooks(WH_KEYBOARD, HC_ACTION, VK_F5, 0), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"second 65", "first 65", "second 116"}));

  // Another thread's input does not reach this thread's hooks.
  seen.clear();
  // A thread with no hooks of its own gets 0, and this thread's hooks record nothing.
  std::thread([] { EXPECT_EQ(CallHooks(WH_KEYBOARD, HC_ACTION, 65, 0), 0); }).join();
  EXPECT_TRUE(seen.empty());
  // With no WH_MOUSE hooks installed, the call just returns 0.
  EXPECT_EQ(CallHooks(WH_MOUSE, HC_ACTION, WM_LBUTTONUP, 0), 0);

  EXPECT_TRUE(UnhookWindowsHookEx(second));
  // Unhooking the same handle twice fails the second time.
  EXPECT_FALSE(UnhookWindowsHookEx(second));
  // With the second hook gone, VK_F5 now reaches the first hook.
  CallHooks(WH_KEYBOARD, HC_ACTION, VK_F5, 0);
  EXPECT_EQ(seen, std::vector<std::string>{"first 116"});
  EXPECT_TRUE(UnhookWindowsHookEx(first));
  EXPECT_EQ(HookCount(WH_KEYBOARD, CurrentThreadId()), 0u);
}

TEST(WindowTest, CbtHookMayRefuseAWindowAndMessageHookSeesTheQueue) {
  // Returning nonzero for HCBT_CREATEWND refuses the window; wParam carries the new window's
  // handle, so its class can already be read.
  HHOOK cbt = SetWindowsHookEx(WH_CBT, [](int code, WPARAM w, LPARAM) -> LRESULT {
    return code == HCBT_CREATEWND && GetClassName(HWND(w)) == "Refused";
  });
  EXPECT_EQ(CreateWindow("Refused", "", 0), 0u);
  std::vector<uint32_t> got;
  HWND ok = CreateWindow("Fine", "", 0, [&](HWND, uint32_t msg, WPARAM w, LPARAM) -> LRESULT {
    // Logs the key code for WM_KEYDOWN and the message number for any later message.
    if (msg >= WM_KEYDOWN) got.push_back(msg == WM_KEYDOWN ? uint32_t(w) : msg);
    return 0;
  });
  ASSERT_NE(ok, 0u);
  UnhookWindowsHookEx(cbt);

  HHOOK getmsg = 0;
  getmsg = SetWindowsHookEx(WH_GETMESSAGE, [&](int code, WPARAM w, LPARAM l) -> LRESULT {
    auto* m = reinterpret_cast<Msg*>(l);
    // The hook edits the queued message in place before dispatch, turning VK_LEFT into VK_TAB.
    if (m->message == WM_KEYDOWN && m->wParam == WPARAM(VK_LEFT)) m->wParam = VK_TAB;
    return CallNextHookEx(getmsg, code, w, l);
  });
  EXPECT_TRUE(PostMessage(ok, WM_KEYDOWN, VK_LEFT));
  EXPECT_TRUE(PostMessage(ok, WM_KEYDOWN, VK_RIGHT));
  Msg m;
  while (PeekMessage(&m)) DispatchMessage(m);
  EXPECT_EQ(got, (std::vector<uint32_t>{VK_TAB, VK_RIGHT}));
  UnhookWindowsHookEx(getmsg);
  DestroyWindow(ok);

  SetKeyDown(VK_SHIFT, true);
  // A key set as down reads as a negative state; once released it reads 0.
  EXPECT_LT(GetKeyState(VK_SHIFT), 0);
  SetKeyDown(VK_SHIFT, false);
  EXPECT_EQ(GetKeyState(VK_SHIFT), 0);
}

}  // namespace
