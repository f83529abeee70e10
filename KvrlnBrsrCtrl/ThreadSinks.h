#pragma once
// The process-wide tables of the helper objects' sinks: per thread its sinks and its
// hooks (mouse, keyboard, CBT), and the browser window that last received a mouse
// release. All under one lock; hooks and sinks run on their browser's thread.
#include "KvrlnBrsrCtrl/CWinSink.h"
#include "platform/Window.h"

namespace kv::addin {

// Registers the sink for the calling thread, installing the thread's hooks with its
// first sink; Remove drops it and the hooks go with the thread's last sink.
void AddThreadSink(CWinSink* sink);
void RemoveThreadSink(CWinSink* sink);

HWND LastClickedBrowser();

// The number of sinks (browser windows) registered in the process.
size_t BrowserWindowCount();

// Whether input on `hwnd` counts for the browser window under the host's rule: every
// window in most hosts, up to two levels of parents in the MSN host, four in AOL's
// (also when the chain of parents ends first).
bool InputCounts(HWND browser, HWND hwnd);

}  // namespace kv::addin
