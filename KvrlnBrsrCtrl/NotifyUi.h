#pragma once
// Tells the user interface of an event through its registered message.
#include <cstdint>

namespace kv::addin {

// With `send`, sends to the user interface's helper window and waits (a bounded time)
// when that window exists, else does nothing; without it, posts to that window, or
// broadcasts when it does not exist.
void NotifyUiFromAddin(int64_t wParam, int64_t lParam, bool send);

}  // namespace kv::addin
