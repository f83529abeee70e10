#pragma once
// Shift+F5 / Shift+F7 in a browser window: the proxy is told to fetch the shown page
// afresh ("Refresh" 5 or 7 and "RefreshUrl" under the machine's product key, then the
// event "KelvarionHandsOff"), and after half a second the page is refreshed completely.
#include "platform/BrowserInterfaces.h"

namespace kv::addin {

inline constexpr int kRefreshF5 = 5;
inline constexpr int kRefreshF7 = 7;

void RefreshThroughProxy(IWebBrowser2* browser, int code);

}  // namespace kv::addin
