#pragma once
// The web dialogs' page on QtWebEngine. Clicks on the page's command elements reach the
// dialog through a script the page gets at load time, which turns them into navigations
// to a private scheme that the page intercepts and never loads. The HTTP status of a
// failed navigation comes from the loading information.
#include <memory>

#include "KvUi/shell/WebPage.h"

namespace kv {

// The scheme of the click notices; registered before the application object exists.
inline constexpr const char* kClickScheme = "kvui-click";

// Makes pages on QtWebEngine.
WebPageFactory WebEnginePageFactory();

}  // namespace kv
